#include "CamcalHost.h"

#include <android_test.h>

#include <dlfcn.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace camcal_test {

uint16_t refCrcDirect(const uint8_t* data, size_t count) {
    static uint16_t table[256];
    static bool ready = false;
    if (!ready) {
        for (unsigned i = 0; i < 256; ++i) {
            uint16_t c = static_cast<uint16_t>(i << 8);
            for (int b = 0; b < 8; ++b)
                c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x8005 : (c << 1));
            table[i] = c;
        }
        ready = true;
    }
    uint16_t crc = 0;
    for (size_t i = 0; i < count; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ table[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

uint16_t refCrcReflected(const uint8_t* data, size_t count) {
    uint16_t crc = 0;
    for (size_t i = 0; i < count; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b)
            crc = static_cast<uint16_t>((crc & 1) ? (crc >> 1) ^ 0xA001 : (crc >> 1));
    }
    return crc;
}

namespace {

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    return std::remove(path);
}

} // namespace

Sandbox::Sandbox() {
    char tmpl[] = "/tmp/camcal_test_XXXXXX";
    if (mkdtemp(tmpl))
        mRoot = tmpl;
}

Sandbox::~Sandbox() {
    // Only ever the directory mkdtemp made; never an empty path, "/" or the working directory.
    char cwd[4096] = {};
    if (mRoot.compare(0, 17, "/tmp/camcal_test_") != 0 ||
        (getcwd(cwd, sizeof cwd) && mRoot == cwd))
        return;
    nftw(mRoot.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void Sandbox::makeDir(const std::string& fixedDir) const {
    std::string p = mRoot;
    size_t start = 1;
    while (start <= fixedDir.size()) {
        size_t slash = fixedDir.find('/', start);
        if (slash == std::string::npos)
            slash = fixedDir.size();
        p = mRoot + fixedDir.substr(0, slash);
        mkdir(p.c_str(), 0755);
        start = slash + 1;
    }
}

void Sandbox::writeFile(const std::string& fixed, const std::vector<uint8_t>& bytes) const {
    makeDir(fixed.substr(0, fixed.rfind('/')));
    std::ofstream f(path(fixed), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool Sandbox::readFile(const std::string& fixed, std::vector<uint8_t>& bytes) const {
    std::ifstream f(path(fixed), std::ios::binary);
    if (!f)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

bool Sandbox::exists(const std::string& fixed) const {
    struct stat st;
    return stat(path(fixed).c_str(), &st) == 0;
}

Library::Library(const std::string& soPath, const std::string& copyDir) {
    static int copies = 0;
    std::string copy = copyDir + "/libcamcal_copy_" + std::to_string(++copies) + ".so";
    {
        std::ifstream in(soPath, std::ios::binary);
        std::ofstream out(copy, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
    }
    mHandle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!mHandle)
        ADD_FAILURE() << "dlopen " << copy << ": " << dlerror();
}

Library::~Library() {
    if (mHandle)
        dlclose(mHandle);
}

void* Library::symbol(const char* name) const {
    return mHandle ? dlsym(mHandle, name) : nullptr;
}

EEPROMLibraryTable Library::table() const {
    EEPROMLibraryTable t;
    std::memset(&t, 0xA5, sizeof t);
    auto get = reinterpret_cast<void (*)(EEPROMLibraryTable*)>(symbol("GetEEPROMLibraryAPIs"));
    if (get)
        get(&t);
    else
        ADD_FAILURE() << "GetEEPROMLibraryAPIs not exported";
    return t;
}

void HostFixture::SetUp() {
    ASSERT_FALSE(mSandbox.root().empty());
    android_test::clearLog();
    android_test::clearProperties();
    android_test::setFsRoot(mSandbox.root());
    mSandbox.makeDir("/data/vendor/camera");
}

void HostFixture::TearDown() {
    android_test::setFsRoot("");
    android_test::clearProperties();
}

bool HostFixture::logged(const std::string& text) const {
    return android_test::logContains("ZEB_CAL", text);
}

int HostFixture::loggedAt(const std::string& text) const {
    for (const android_test::LogEntry& e : android_test::logEntries())
        if (e.tag == "ZEB_CAL" && e.text.find(text) != std::string::npos)
            return e.priority;
    return -1;
}

std::vector<int32_t> HostFixture::status(const EEPROMLibraryTable& t) const {
    std::vector<int32_t> words(kCalibrationStatusWords, 0x7777);
    t.getCalibrationStatus(words.data());
    return words;
}

void LibraryFixture::SetUp() {
    HostFixture::SetUp();
    load();
}

void LibraryFixture::TearDown() {
    mLib.reset();
    HostFixture::TearDown();
}

void LibraryFixture::load() {
    mLib.reset();
    mLib.reset(new Library(mSoPath, mSandbox.root()));
    ASSERT_TRUE(mLib->loaded());
    mTable = mLib->table();
}

void LibraryFixture::expectTable(const std::vector<std::pair<size_t, const char*>>& filled,
                                 const std::vector<size_t>& nulls) const {
    EXPECT_EQ(mTable.majorVersion, 1u);
    EXPECT_EQ(mTable.minorVersion, 0u);
    std::vector<bool> named(sizeof mTable, false);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&mTable);
    for (size_t i = 4; i < 12; ++i)
        named[i] = true;
    for (const auto& f : filled) {
        void* slot;
        std::memcpy(&slot, bytes + f.first, sizeof slot);
        void* sym = mLib->symbol(f.second);
        EXPECT_NE(sym, nullptr) << f.second;
        EXPECT_EQ(slot, sym) << f.second << " at " << f.first;
        for (size_t i = 0; i < sizeof slot; ++i)
            named[f.first + i] = true;
    }
    for (size_t at : nulls) {
        void* slot;
        std::memcpy(&slot, bytes + at, sizeof slot);
        EXPECT_EQ(slot, nullptr) << "slot " << at;
        for (size_t i = 0; i < sizeof slot; ++i)
            named[at + i] = true;
    }
    for (size_t i = 0; i < sizeof mTable; ++i) {
        if (!named[i]) {
            EXPECT_EQ(bytes[i], 0xA5) << "byte " << i;
        }
    }
}

} // namespace camcal_test
