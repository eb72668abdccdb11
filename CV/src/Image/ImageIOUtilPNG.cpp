// PNG files through libpng. Every libpng error long-jumps back to the recovery
// point of the function that made the structures, which releases them.
#include "AR/CV/Image/ImageIOUtil.h"

#include "AR/Common/Logger.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace AR {
namespace CV {

// Decodes PNG images from memory into an image record and writes records to PNG files. Both load
// entry points share loadPng, which checks the signature, lets libpng pull bytes through a cursor
// over the caller's data, decodes into a block of its own and fills the record only once that has
// worked. The writer derives colour type and depth from the record's format, then hands libpng an
// array of row pointers. In both directions png_error does not return but jumps to the function's
// setjmp, where memory is released.
struct PNGReadState {
    const unsigned char* data;
    uint64_t size;
    uint64_t offset;
};

// A request past the end is a truncated file: libpng is told, so no row is
// ever built from bytes that were not in the file.
void _arReadPNG(png_structp png, png_bytep destination, png_size_t count) {
    auto* state = static_cast<PNGReadState*>(png_get_io_ptr(png));
    if (!state)
        return;
    // With 100 bytes, offset 96 and a request for 8, the 4 remaining bytes are copied, the offset
    // becomes 100, and png_error then jumps away instead of returning.
    const uint64_t available = state->offset < state->size ? state->size - state->offset : 0;
    const uint64_t n = count < available ? count : available;
    if (n)
        std::memcpy(destination, state->data + state->offset, size_t(n));
    state->offset += n;
    if (n < count)
        png_error(png, "Read Error");
}

// Depths of 1, 2 and 4 bits, grey with alpha and 16-bit colour match no record format and give
// AR_IMAGE_FORMAT_NONE.
ARenum _ar_image_getARFormatFromPNGFormat(int colorType, int bitDepth) {
    if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_PALETTE) {
        if (bitDepth == 8)
            return AR_IMAGE_FORMAT_LUM8;
        if (bitDepth == 16)
            return AR_IMAGE_FORMAT_LUM16;
    }
    if (colorType == PNG_COLOR_TYPE_RGB && bitDepth == 8)
        return AR_IMAGE_FORMAT_RGB888;
    if (colorType == PNG_COLOR_TYPE_RGB_ALPHA && bitDepth == 8)
        return AR_IMAGE_FORMAT_RGBA8888;
    return AR_IMAGE_FORMAT_NONE;
}

int _ar_image_getPNGFormatFromARFormat(ARenum format) {
    switch (format) {
    case AR_IMAGE_FORMAT_LUM8:
    case AR_IMAGE_FORMAT_LUM16:
    case AR_IMAGE_FORMAT_DEPTH_USHORT:
    case AR_IMAGE_FORMAT_DEPTH_ANDROID16:
        return PNG_COLOR_TYPE_GRAY;
    case AR_IMAGE_FORMAT_RGBA8888:
        return PNG_COLOR_TYPE_RGB_ALPHA;
    default:
        return PNG_COLOR_TYPE_RGB;
    }
}

namespace {

struct PngHeader {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int colorType = 0;
    int bitDepth = 0;
    uint64_t rowBytes = 0;
};

bool isPng(const unsigned char* data, uint64_t size) {
    return data && size >= 8 && png_sig_cmp(data, 0, 8) == 0;
}

// Rows are packed: a 3x2 RGB image gets a stride of 9 and a bufferSize of 18. The buffer pointer
// is left for the caller to set.
void fillRecord(ARImageBuffer* imageBuffer, const PngHeader& h) {
    imageBuffer->bufferSize = uint32_t(h.rowBytes * h.height);
    imageBuffer->imgInfo.format = _ar_image_getARFormatFromPNGFormat(h.colorType, h.bitDepth);
    imageBuffer->imgInfo.size.x = int32_t(h.width);
    imageBuffer->imgInfo.size.y = int32_t(h.height);
    imageBuffer->stride = int32_t(h.rowBytes);
}

// Both loaders: pixels == nullptr reads the header only. A decoded image
// beyond the byte cap is refused before its memory is taken.
bool loadPng(ARImageBuffer* imageBuffer, const unsigned char* data, uint64_t size, ARboolean allocate,
             ARenum alignment, bool headerOnly) {
    if (!imageBuffer || !isPng(data, size))
        return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    // The cursor starts behind the 8 signature bytes isPng has compared; png_set_sig_bytes below
    // tells libpng not to expect them.
    PNGReadState state{data, size, 8};
    // Both pointers change after setjmp and are read after the jump; without volatile their values
    // there would be indeterminate.
    unsigned char* volatile block = nullptr;
    png_bytep* volatile rows = nullptr;
    const uint32_t callerSize = imageBuffer->bufferSize;
    if (setjmp(png_jmpbuf(png))) {
        if (block)
            arMemoryFreeAligned(block);
        arMemoryFree(rows);
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &state, _arReadPNG);
    png_set_sig_bytes(png, 8);
    // Chunks the reader has no use for are skipped unread: libpng would first
    // take the memory that a text, profile or palette chunk's length claims.
    static const png_byte kUnused[] = "tEXt\0zTXt\0iTXt\0iCCP\0sPLT\0pCAL\0sCAL\0eXIf";
    // Each entry is a four-letter name and a zero, 5 bytes; the literal's own terminator closes
    // the last one, so 40 / 5 gives 8 chunks.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kUnused, int(sizeof kUnused / 5));
    png_read_info(png, info);
    PngHeader h;
    h.width = png_get_image_width(png, info);
    h.height = png_get_image_height(png, info);
    h.colorType = png_get_color_type(png, info);
    h.bitDepth = png_get_bit_depth(png, info);
    h.rowBytes = png_get_rowbytes(png, info);
    const uint64_t total = h.rowBytes * h.height;
    // Placed ahead of the header-only return, so both loaders refuse the same sizes; the side
    // limits keep the int32_t casts in fillRecord from wrapping.
    if (total > AR_IMAGEIO_MAX_DECODED_BYTES || h.width > 0x7FFFFFFFu || h.height > 0x7FFFFFFFu)
        png_error(png, "Image is too large to decode");
    if (headerOnly) {
        fillRecord(imageBuffer, h);
        png_destroy_read_struct(&png, &info, nullptr);
        return true;
    }
    // Has png_read_image run all passes of an interlaced file. Later passes revisit earlier rows,
    // so the whole image is read through one row array.
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (h.bitDepth == 16)
        png_set_swap(png);
    h.rowBytes = png_get_rowbytes(png, info);
    if (h.height == 0)
        png_error(png, "Image height is zero");
    if (allocate != 1 && (callerSize < h.rowBytes * h.height || !imageBuffer->buffer))
        png_error(png, "Caller buffer too small");
    // Decoding goes to this block even when the caller supplies the memory, so a stream that
    // breaks halfway leaves the caller's pixels as they were.
    block = static_cast<unsigned char*>(arMemoryAllocAligned(size_t(h.rowBytes * h.height), alignment));
    rows = static_cast<png_bytep*>(arMemoryAlloc(sizeof(png_bytep) * h.height));
    if (!block || !rows)
        png_error(png, "Out of memory");
    for (png_uint_32 i = 0; i < h.height; ++i)
        rows[i] = block + uint64_t(i) * h.rowBytes;
    png_read_image(png, rows);
    // Reads on to the closing chunk, so a file cut behind its pixel data fails while the record is
    // still unchanged.
    png_read_end(png, nullptr);
    fillRecord(imageBuffer, h);
    if (allocate == 1) {
        imageBuffer->buffer = block;
    } else {
        std::memcpy(imageBuffer->buffer, block, size_t(h.rowBytes * h.height));
        arMemoryFreeAligned(block);
    }
    arMemoryFree(rows);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

} // namespace

bool _ar_image_loadPNG(ARImageBuffer* imageBuffer, const unsigned char* data, uint64_t size, ARboolean allocate,
                       ARenum alignment) {
    return loadPng(imageBuffer, data, size, allocate, alignment, false);
}

bool _ar_image_loadPNGHeaderOnly(ARImageBuffer* imageBuffer, const unsigned char* data, uint64_t size) {
    return loadPng(imageBuffer, data, size, 0, 1, true);
}

bool _ar_image_savePNG(const ARImageBuffer* imageBuffer, const ARFilePath* filePath) {
    const ARenum format = imageBuffer->imgInfo.format;
    const int number_of_channels = _ar_image_getNumComponentsFromARFormat(format);
    const int bits = _ar_image_getNumBitsFromARFormat(format);
    const int colorType = _ar_image_getPNGFormatFromARFormat(format);
    // Refused before the file is created, so a refused save destroys nothing.
    if (!AR_CHECK(number_of_channels != 0))
        return false;
    // 32 bits over 4 channels give 8, 16 bits over 1 give 16; RGB565 is written as three full
    // bytes, hence the fixed 8.
    const int bitDepth = format == AR_IMAGE_FORMAT_RGB565 ? 8 : bits / number_of_channels;
    const int64_t w = imageBuffer->imgInfo.size.x, h = imageBuffer->imgInfo.size.y;
    // Measured in the source layout, before RGB565 is widened. Zero or negative sides skip this
    // test and are refused by png_set_IHDR, through the recovery point.
    if (w > 0 && h > 0 && !_ar_image_bufferHoldsRows(*imageBuffer, uint64_t(w) * (bits / 8), uint64_t(h))) {
        AR_LOG_ERROR("Can't write to %s, buffer smaller than the image", filePath->name ? filePath->name : "(null)");
        return false;
    }
    FILE* f = filePath->name ? std::fopen(filePath->name, "wb") : nullptr;
    if (!f)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) {
        std::fclose(f);
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        std::fclose(f);
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    png_bytep* volatile rows = nullptr;
    unsigned char* volatile converted = nullptr;
    if (setjmp(png_jmpbuf(png))) {
        std::fclose(f);
        png_destroy_write_struct(&png, &info);
        arMemoryFree(converted);
        arMemoryFree(rows);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), bitDepth, colorType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Bounds the row pointer array: 0x3FFFFFFF pointers of 4 bytes come to 0xFFFFFFFC, which still
    // fits a 32-bit size_t.
    if (h > 0x3FFFFFFF)
        png_error(png, "Image is too tall to process in memory");
    // Samples lie low byte first in memory, while PNG wants the high byte first. libpng ignores
    // the request unless the bit depth is 16, so 8-bit RGB and RGBA pass unchanged.
    if (bits > 8 && format != AR_IMAGE_FORMAT_RGB565)
        png_set_swap(png);
    rows = static_cast<png_bytep*>(arMemoryAlloc(sizeof(png_bytep) * size_t(h)));
    if (format == AR_IMAGE_FORMAT_RGB565)
        converted = static_cast<unsigned char*>(arMemoryAlloc(size_t(w) * 3 * size_t(h)));
    if (!rows || (format == AR_IMAGE_FORMAT_RGB565 && !converted))
        png_error(png, "Out of memory");
    for (int64_t r = 0; r < h; ++r) {
        unsigned char* src = imageBuffer->buffer + r * imageBuffer->stride;
        if (format != AR_IMAGE_FORMAT_RGB565) {
            rows[r] = src;
            continue;
        }
        unsigned char* dst = converted + r * w * 3;
        for (int64_t x = 0; x < w; ++x) {
            // Each field moves to the top of its byte and the low bits stay zero: 0xF800 gives
            // 248, 0, 0 and 0xFFFF gives 248, 252, 248.
            const unsigned p = unsigned(src[2 * x]) | unsigned(src[2 * x + 1]) << 8;
            dst[3 * x] = static_cast<unsigned char>((p >> 8) & 0xF8);
            dst[3 * x + 1] = static_cast<unsigned char>((p >> 3) & 0xFC);
            dst[3 * x + 2] = static_cast<unsigned char>((p << 3) & 0xFF);
        }
        rows[r] = dst;
    }
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    // libpng's own flush does not report; what it left buffered fails here.
    const bool closed = std::fclose(f) == 0;
    png_destroy_write_struct(&png, &info);
    arMemoryFree(converted);
    arMemoryFree(rows);
    return closed;
}

} // namespace CV
} // namespace AR
