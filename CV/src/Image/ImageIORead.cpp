// The reading half of ImageIO: a header probe, a buffer of the file's size,
// then the decoder fills it (directly, or a temporary that is converted).
#include "AR/CV/Image/ImageIO.h"

#include "AR/CV/Image/ImageIOUtil.h"
#include "Image/ImageIOInternal.h"
#include "AR/Common/File.h"
#include "AR/Common/FileSystem.h"
#include "AR/Common/MemoryInFile.h"
#include "AR/Common/StringTool.h"

namespace AR {
namespace CV {
namespace ImageIO {

namespace {

// None (AUTODETECT) for any extension but jpg, jpeg, png and pgm.
ARenum typeByExtension(const Common::Path& path) {
    const std::string ext = path.getExtension();
    struct Row {
        const char* ext;
        ARenum type;
    };
    // The extensions are listed without a dot, and case is ignored, so JPG and jpg are alike.
    static const Row rows[] = {{"jpg", AR_IMAGE_FILETYPE_JPEG},
                               {"jpeg", AR_IMAGE_FILETYPE_JPEG},
                               {"png", AR_IMAGE_FILETYPE_PNG},
                               {"pgm", AR_IMAGE_FILETYPE_PGM}};
    for (const Row& row : rows)
        if (Common::StringTool::isStringIdenticalIgnoreCase(ext.c_str(), row.ext))
            return row.type;
    // Callers here treat this value as unsupported and refuse it, so it does not start the
    // loader's detection from the file's contents.
    return AR_IMAGE_FILETYPE_AUTODETECT;
}

// Asks the loader for the header alone (the last 1 before the attempts), so no pixel buffer is
// needed. The same header is then passed on to the pixel load, which relies on the size and format
// found here.
bool probeHeader(const Common::Path& path, ARenum type, ARImageBuffer& header, int maxReadAttempts) {
    // Callers declare the header without a value, so it is cleared first. Otherwise the loader
    // could see a leftover buffer pointer or stride.
    header = ARImageBuffer{};
    header.imgInfo.format = AR_IMAGE_FORMAT_NONE;
    const ARFilePath record = pathRecord(path);
    return arImageLoadFromFile(&header, &record, type, 0, 1, 1, maxReadAttempts) != -1;
}

// Gives the image a buffer of the header's size; an image that holds pixels
// it does not own is reported (and its pixels left alone).
template <typename T>
void resizeFor(Image<T>& image, const ARImageBuffer& header, Common::MEMORY_ALIGNMENT alignment) {
    if (image.pixels())
        image.deallocPixels();
    // The result is not tested here. If the image ends up without pixels, the following load gets
    // a null buffer without permission to allocate, and the loader refuses that.
    image.allocPixels(Math::Vec2I(header.imgInfo.size.x, header.imgInfo.size.y), alignment, false);
}

// Steps after the probe: the pixel load straight into the image's buffer.
template <typename T>
bool loadInto(const Common::Path& path, ARenum type, Image<T>& image, ARImageBuffer& header, int maxReadAttempts,
              bool imageStride) {
    // The header only borrows the image's memory; the image goes on owning it after the load.
    header.buffer = reinterpret_cast<unsigned char*>(image.pixels());
    // Counts pixels without row padding: 640 x 480 shorts give 614400 bytes. The product is formed
    // in 64 bits before it is narrowed.
    header.bufferSize = uint32_t(uint64_t(image.width()) * image.height() * sizeof(T));
    // Without this the stride found by the probe stays in force. readPGM is the caller that asks
    // for the image's own stride.
    if (imageStride)
        header.stride = image.stride();
    const ARFilePath record = pathRecord(path);
    return arImageLoadFromFile(&header, &record, type, 0, 1, 0, maxReadAttempts) != -1;
}

// Reads without conversion, so T must have the memory layout of the accepted format. The type
// comes from the caller, and a file in another pixel format is refused rather than adapted.
template <typename T>
bool directRead(const Common::Path& path, ARenum type, Image<T>& image, ARenum accepted,
                Common::MEMORY_ALIGNMENT alignment, int maxReadAttempts, bool imageStride = false) {
    if (type == AR_IMAGE_FILETYPE_AUTODETECT)
        return false;
    ARImageBuffer header;
    // The format is compared before resizeFor runs, so a missing file or a wrong format leaves the
    // caller's image as it was.
    if (!probeHeader(path, type, header, maxReadAttempts) || header.imgInfo.format != accepted)
        return false;
    resizeFor(image, header, alignment);
    return loadInto(path, type, image, header, maxReadAttempts, imageStride);
}

// Reads the file in the layout of SRC into a temporary and converts each
// pixel into the output, both walked at their own strides.
template <typename SRC, typename DST, typename CONVERT>
bool convertingRead(const Common::Path& path, ARenum type, ARImageBuffer& header, Image<DST>& image,
                    int maxReadAttempts, CONVERT convert, bool takeStamps = false) {
    Image<SRC> temporary;
    if (!temporary.allocPixels(Math::Vec2I(header.imgInfo.size.x, header.imgInfo.size.y),
                               Common::MEMORY_ALIGNMENT_16, false))
        return false;
    // The output is not touched until the decoding has worked, so a damaged file does not cost the
    // caller the old picture.
    if (!loadInto(path, type, temporary, header, maxReadAttempts, false))
        return false;
    if (!image.allocPixels(temporary.size(), Common::MEMORY_ALIGNMENT_16, false))
        return false;
    for (int y = 0; y < temporary.height(); ++y) {
        // Row starts are computed from each image's own buffer width, since the padding of a
        // three-byte and a one-byte pixel row can differ.
        const SRC* src = temporary.pixels() + size_t(y) * temporary.bufferSize()(0);
        DST* dst = image.pixels() + size_t(y) * image.bufferSize()(0);
        for (int x = 0; x < temporary.width(); ++x)
            convert(src[x], dst[x]);
    }
    if (takeStamps) {
        image.setDataTimestamp(temporary.getDataTimestamp());
        image.setCamId(temporary.getCamId());
    }
    return true;
}

// The weights 2, 5 and 1 add up to 8, so the shift by 3 divides by their sum. White gives 2040 >>
// 3 = 255 and cannot overflow the byte; (100, 200, 40) gives 1240 >> 3 = 155. Fractions are
// dropped.
inline unsigned char greyOf(const unsigned char* c) {
    return static_cast<unsigned char>((2 * c[0] + 5 * c[1] + c[2]) >> 3);
}

} // namespace

bool readPGM(const Common::Path& path, Image8& image, int maxReadAttempts) {
    const ARFilePath record = pathRecord(path);
    // Gives up before the loader is entered, whose retry loop sleeps a second after each failed
    // read.
    if (!arFileExists(&record))
        return false;
    return directRead(path, AR_IMAGE_FILETYPE_PGM, image, AR_IMAGE_FORMAT_LUM8, Common::MEMORY_ALIGNMENT_16,
                      maxReadAttempts, true);
}

// Takes 16-bit grey files only; an 8-bit PNG fails here and belongs to the next overload.
bool readPNG(const Common::Path& path, Image16& image, int maxReadAttempts) {
    return directRead(path, AR_IMAGE_FILETYPE_PNG, image, AR_IMAGE_FORMAT_LUM16, Common::MEMORY_ALIGNMENT_16,
                      maxReadAttempts);
}

bool readPNG(const Common::Path& path, Image8& image, int maxReadAttempts) {
    // Asks for an alignment value of 8, where the other readers use MEMORY_ALIGNMENT_16.
    return directRead(path, AR_IMAGE_FILETYPE_PNG, image, AR_IMAGE_FORMAT_LUM8,
                      static_cast<Common::MEMORY_ALIGNMENT>(8), maxReadAttempts);
}

// Unlike the typed readers, this one creates an image in whatever format the file has, as long as
// it is one of the four below.
bool readPNG(const Common::Path& path, Common::SmartPtr<Common::Image>& image, int maxReadAttempts) {
    ARImageBuffer header;
    if (!probeHeader(path, AR_IMAGE_FILETYPE_PNG, header, maxReadAttempts))
        return false;
    const ARenum format = header.imgInfo.format;
    if (format != AR_IMAGE_FORMAT_LUM8 && format != AR_IMAGE_FORMAT_LUM16 && format != AR_IMAGE_FORMAT_RGB888 &&
        format != AR_IMAGE_FORMAT_RGBA8888)
        return false;
    // The cast needs ARenum and PIXEL_FORMAT to number these formats alike, so a format added to
    // the test above must agree in both.
    Common::Image::Ptr created =
        Common::Image::create(Common::Image::Size(header.imgInfo.size.x, header.imgInfo.size.y),
                              static_cast<Common::PIXEL_FORMAT>(format), Common::MEMORY_ALIGNMENT_16, 0);
    // The caller's pointer is replaced before the pixels are loaded. After a failed creation it is
    // null, and after a failed decode it refers to the new image, so only a true result makes the
    // content usable.
    image = created;
    if (!created || !created->getData())
        return false;
    header.buffer = created->getData();
    // Stored rows times stride, which includes any padding at the row ends.
    header.bufferSize = uint32_t(uint64_t(created->getStorageSize()[1]) * created->getStride());
    const ARFilePath record = pathRecord(path);
    return arImageLoadFromFile(&header, &record, AR_IMAGE_FILETYPE_PNG, 0, 1, 0, maxReadAttempts) != -1;
}

// Accepts files that are already 8-bit grey and converts nothing. JPEG and PNG files are read once
// and decoded from memory twice, for the header and for the pixels, so maxReadAttempts counts for
// PGM only.
bool readLuminanceImage(const Common::Path& path, Image8& image, int maxReadAttempts) {
    const ARenum type = typeByExtension(path);
    if (type == AR_IMAGE_FILETYPE_AUTODETECT)
        return false;
    // PGM takes the path through the file because arImageLoadFromBuffer refuses that type.
    if (type == AR_IMAGE_FILETYPE_PGM)
        return readPGM(path, image, maxReadAttempts);
    Common::InFile* file = Common::FileSystem::getInstance().openFileForReading(path, 0, 0);
    if (!file)
        return false;
    // The file is a plain pointer here, so the steps below set ok instead of returning early, and
    // destroy is reached on each path.
    bool ok = false;
    const uint32_t n = file->getSize();
    Common::MemoryBlock::Ptr block = Common::MemoryBlock::create(n, Common::MEMORY_ALIGNMENT_16);
    if (block && block->getData() && file->read(block->getData(), n) == n) {
        ARImageBuffer header{};
        header.imgInfo.format = AR_IMAGE_FORMAT_NONE;
        // The stride must equal the width, meaning one byte per pixel and no gaps. The caller's
        // image is resized only after this test.
        if (arImageLoadFromBuffer(&header, block->getData(), n, type, 0, 1, 1) == 0 &&
            header.stride == header.imgInfo.size.x && header.imgInfo.format == AR_IMAGE_FORMAT_LUM8) {
            resizeFor(image, header, Common::MEMORY_ALIGNMENT_16);
            header.buffer = image.pixels();
            header.bufferSize = uint32_t(uint64_t(image.width()) * image.height());
            ok = arImageLoadFromBuffer(&header, block->getData(), n, type, 0, 1, 0) == 0;
        }
    }
    block = Common::MemoryBlock::Ptr();
    Common::InFile::destroy(file);
    return ok;
}

// The extension chooses the decoder, and the file must hold RGB888. Use readImageConvertToRGB24
// for files that may be grey or have alpha.
bool readRGB24Image(const Common::Path& path, Image<Pixel24>& image, int maxReadAttempts) {
    return directRead(path, typeByExtension(path), image, AR_IMAGE_FORMAT_RGB888, Common::MEMORY_ALIGNMENT_16,
                      maxReadAttempts);
}

bool readRGBA32Image(const Common::Path& path, Image<Pixel32>& image, int maxReadAttempts) {
    return directRead(path, typeByExtension(path), image, AR_IMAGE_FORMAT_RGBA8888, Common::MEMORY_ALIGNMENT_16,
                      maxReadAttempts);
}

// Grey files are decoded straight into the image, while colour files go through a temporary and
// greyOf. Only the direct branch gives up the old pixels before the decoding has succeeded.
bool readImageConvertToLuminance(const Common::Path& path, Image8& image, int maxReadAttempts) {
    const ARenum type = typeByExtension(path);
    ARImageBuffer header;
    if (type == AR_IMAGE_FILETYPE_AUTODETECT || !probeHeader(path, type, header, maxReadAttempts))
        return false;
    switch (header.imgInfo.format) {
    case AR_IMAGE_FORMAT_LUM8:
        resizeFor(image, header, Common::MEMORY_ALIGNMENT_16);
        return loadInto(path, type, image, header, maxReadAttempts, false);
    case AR_IMAGE_FORMAT_RGB888:
        return convertingRead<Pixel24>(path, type, header, image, maxReadAttempts,
                                       [](const Pixel24& s, unsigned char& d) { d = greyOf(s.c); });
    // Only the first three channels count; alpha is ignored, so a transparent pixel keeps the grey
    // of its colour.
    case AR_IMAGE_FORMAT_RGBA8888:
        return convertingRead<Pixel32>(path, type, header, image, maxReadAttempts,
                                       [](const Pixel32& s, unsigned char& d) { d = greyOf(s.c); });
    // Other formats end here, 16-bit grey among them, because no conversion to 8 bits is offered.
    default:
        return false;
    }
}

// The counterpart for colour output: RGB888 is decoded in place, RGBA loses its alpha and grey is
// spread over the three channels.
bool readImageConvertToRGB24(const Common::Path& path, Image<Pixel24>& image, int maxReadAttempts) {
    const ARenum type = typeByExtension(path);
    ARImageBuffer header;
    if (type == AR_IMAGE_FILETYPE_AUTODETECT || !probeHeader(path, type, header, maxReadAttempts))
        return false;
    switch (header.imgInfo.format) {
    case AR_IMAGE_FORMAT_RGB888:
        resizeFor(image, header, Common::MEMORY_ALIGNMENT_16);
        return loadInto(path, type, image, header, maxReadAttempts, false);
    case AR_IMAGE_FORMAT_RGBA8888:
        // Alpha is dropped without blending: (10, 20, 30, 0) becomes (10, 20, 30).
        return convertingRead<Pixel32>(path, type, header, image, maxReadAttempts, [](const Pixel32& s, Pixel24& d) {
            d.c[0] = s.c[0];
            d.c[1] = s.c[1];
            d.c[2] = s.c[2];
        });
    case AR_IMAGE_FORMAT_LUM8:
        // This branch hands over the temporary's (unset) time stamp and camera id.
        return convertingRead<unsigned char>(
            path, type, header, image, maxReadAttempts,
            [](const unsigned char& g, Pixel24& d) { d.c[0] = d.c[1] = d.c[2] = g; }, true);
    default:
        return false;
    }
}

} // namespace ImageIO
} // namespace CV
} // namespace AR
