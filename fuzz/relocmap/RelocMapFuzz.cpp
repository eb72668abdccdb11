// Relocaliser map files as the map-tracker back-end reads them: any bytes must
// end in a clean result, and a map that was read must write and read back to
// the same file.
#include "NewRelocator/BinaryIO.h"
#include "NewRelocator/Testing/MapFileWriter.h"

#include "AR/Common/Logger.h"

#include <cstdlib>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::OFF);
        return true;
    }();
    (void)quiet;
    std::istringstream is(std::string(reinterpret_cast<const char*>(data), size));
    NewRelocator::MapUPtr map;
    const size_t bytes = AR::Common::IO<NewRelocator::MapUPtr>::read(is, map);
    if (bytes == 0 || !map)
        return 0;
    if (bytes > size)
        std::abort();
    std::ostringstream first;
    NewRelocator::Testing::MapFileWriter::writeMap(first, *map);
    std::istringstream again(first.str());
    NewRelocator::MapUPtr copy;
    if (AR::Common::IO<NewRelocator::MapUPtr>::read(again, copy) != first.str().size())
        std::abort();
    std::ostringstream second;
    NewRelocator::Testing::MapFileWriter::writeMap(second, *copy);
    if (second.str() != first.str())
        std::abort();
    return 0;
}
