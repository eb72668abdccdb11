// JPEG files through libjpeg (6.2 interface with the memory source and
// destination). Every function sets a recovery point: libjpeg's default error
// exit would end the process on a bad image (width 0, above 65500, a broken
// stream).
#include "AR/CV/Image/ImageIOUtil.h"

#include "AR/Common/Logger.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>

namespace AR {
namespace CV {

namespace {

struct JPEGErrorManager {
    jpeg_error_mgr pub; // first: libjpeg hands back its address
    jmp_buf jump;
};

// libjpeg's decoder memory; larger progressive images are refused.
constexpr long kMaxDecoderMemory = long(AR_IMAGEIO_MAX_DECODED_BYTES);

} // namespace

void my_error_exit(j_common_ptr cinfo) {
    (*cinfo->err->output_message)(cinfo);
    longjmp(reinterpret_cast<JPEGErrorManager*>(cinfo->err)->jump, 1);
}

namespace {

// A cut stream only warns and is padded with grey by libjpeg; here it is an
// error, so a truncated file never reads as an image.
void emitMessage(j_common_ptr cinfo, int level) {
    if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF)
        my_error_exit(cinfo);
    if (level < 0)
        cinfo->err->num_warnings++;
}

} // namespace

void tavrel_jpeg_output_message(j_common_ptr cinfo) {
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    AR_LOG_ERROR("%s", text);
}

void encode_error_exit(j_common_ptr cinfo) {
    (*cinfo->err->output_message)(cinfo);
    longjmp(*static_cast<jmp_buf*>(cinfo->client_data), 1);
}

ARenum _ar_image_getARFormatFromJPEGFormat(int colorSpace, int) {
    if (colorSpace == JCS_GRAYSCALE)
        return AR_IMAGE_FORMAT_LUM8;
    if (colorSpace == JCS_RGB)
        return AR_IMAGE_FORMAT_RGB888;
    return AR_IMAGE_FORMAT_NONE;
}

namespace {

bool loadJpeg(ARImageBuffer* imageBuffer, const unsigned char* data, uint64_t size, ARboolean allocate,
              ARenum alignment, bool headerOnly) {
    if (!imageBuffer || !data || size == 0 || size > 0xFFFFFFFFull)
        return false;
    jpeg_decompress_struct cinfo;
    JPEGErrorManager err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = my_error_exit;
    err.pub.emit_message = emitMessage;
    unsigned char* volatile allocated = nullptr;
    const uint32_t callerSize = imageBuffer->bufferSize;
    unsigned char* const callerBuffer = imageBuffer->buffer;
    if (setjmp(err.jump)) {
        if (allocated)
            arMemoryFreeAligned(allocated);
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    cinfo.mem->max_memory_to_use = kMaxDecoderMemory;
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    jpeg_calc_output_dimensions(&cinfo);
    const uint64_t stride = uint64_t(cinfo.output_width) * cinfo.output_components;
    const uint64_t total = stride * cinfo.output_height;
    ARImageBuffer decoded = *imageBuffer;
    decoded.imgInfo.size.x = int32_t(cinfo.output_width);
    decoded.imgInfo.size.y = int32_t(cinfo.output_height);
    decoded.stride = int32_t(stride);
    decoded.bufferSize = uint32_t(total);
    decoded.imgInfo.format = _ar_image_getARFormatFromJPEGFormat(cinfo.out_color_space, cinfo.output_components);
    if (headerOnly)
        *imageBuffer = decoded;
    if (total > AR_IMAGEIO_MAX_DECODED_BYTES || decoded.imgInfo.format == AR_IMAGE_FORMAT_NONE || headerOnly) {
        jpeg_abort_decompress(&cinfo);
        jpeg_destroy_decompress(&cinfo);
        return headerOnly && total <= AR_IMAGEIO_MAX_DECODED_BYTES && decoded.imgInfo.format != AR_IMAGE_FORMAT_NONE;
    }
    unsigned char* dst;
    if (allocate == 1) {
        dst = static_cast<unsigned char*>(arMemoryAllocAligned(total ? size_t(total) : 1, alignment));
        allocated = dst;
    } else {
        dst = callerBuffer;
    }
    if (!dst || (allocate != 1 && callerSize < total)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_start_decompress(&cinfo);
    JSAMPARRAY row = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                                JDIMENSION(stride), 1);
    for (unsigned char* out = dst; cinfo.output_scanline < cinfo.output_height; out += stride) {
        jpeg_read_scanlines(&cinfo, row, 1);
        std::memcpy(out, row[0], size_t(stride));
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    // Only a decoded image describes the record: after a refusal its
    // bufferSize must still tell how large the caller's buffer is.
    decoded.buffer = dst;
    *imageBuffer = decoded;
    return true;
}

} // namespace

bool _ar_image_loadJPEG(ARImageBuffer* imageBuffer, const unsigned char* data, uint64_t size, ARboolean allocate,
                        ARenum alignment) {
    return loadJpeg(imageBuffer, data, size, allocate, alignment, false);
}

bool _ar_image_loadJPEGHeaderOnly(ARImageBuffer* imageBuffer, const unsigned char* data, uint64_t size) {
    return loadJpeg(imageBuffer, data, size, 0, 1, true);
}

bool _ar_image_saveJPEG(const ARImageBuffer* imageBuffer, const ARFilePath* filePath, int8_t quality) {
    const char* path = filePath->name ? filePath->name : "(null)";
    const ARenum format = imageBuffer->imgInfo.format;
    int components;
    J_COLOR_SPACE space;
    if (format == AR_IMAGE_FORMAT_LUM8) {
        components = 1;
        space = JCS_GRAYSCALE;
    } else if (format == AR_IMAGE_FORMAT_RGB888) {
        components = 3;
        space = JCS_RGB;
    } else {
        // Refused before the file is created, so a refused save destroys nothing.
        if (_ar_image_getNumComponentsFromARFormat(format) != 0)
            AR_LOG_ERROR("Can't write to %s\n, unsupported or invalid color space", path);
        else
            AR_LOG_ERROR("Can't write to %s\n, invalid image format", path);
        return false;
    }
    const int64_t w = imageBuffer->imgInfo.size.x, h = imageBuffer->imgInfo.size.y;
    if (w > 0 && h > 0 && !_ar_image_bufferHoldsRows(*imageBuffer, uint64_t(w) * components, uint64_t(h))) {
        AR_LOG_ERROR("Can't write to %s, buffer smaller than the image", path);
        return false;
    }
    FILE* f = filePath->name ? std::fopen(filePath->name, "wb") : nullptr;
    if (!f) {
        AR_LOG_ERROR("Can't write to %s", path);
        return false;
    }
    jpeg_compress_struct cinfo;
    JPEGErrorManager err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = my_error_exit;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::fclose(f);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, f);
    cinfo.image_width = JDIMENSION(w < 0 ? 0 : w);
    cinfo.image_height = JDIMENSION(h < 0 ? 0 : h);
    cinfo.input_components = components;
    cinfo.in_color_space = space;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality < 1 ? 1 : (quality > 100 ? 100 : quality), TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = imageBuffer->buffer + uint64_t(cinfo.next_scanline) * imageBuffer->stride;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::fclose(f);
    jpeg_destroy_compress(&cinfo);
    return true;
}

bool _ar_image_encodeJPEG(const ARImageBuffer* imageBuffer, uint32_t quality, unsigned char** data,
                          unsigned long* size) {
    const ARenum format = imageBuffer->imgInfo.format;
    const int64_t w = imageBuffer->imgInfo.size.x, h = imageBuffer->imgInfo.size.y;
    // RGBA rows go through one RGB row; without it no row is written and
    // finishing fails like any libjpeg error.
    unsigned char* const rgbRow =
        format == AR_IMAGE_FORMAT_RGBA8888 && w > 0 ? static_cast<unsigned char*>(arMemoryAlloc(size_t(w) * 3)) : nullptr;
    if (rgbRow)
        std::memset(rgbRow, 0, size_t(w) * 3);
    // Everything the error branch reads lives on the heap: locals changed
    // between setjmp and the long jump are indeterminate after it, and a
    // compiler may hand the branch their values from before setjmp (the
    // zeroed destination and block, which then leaked the current block).
    struct State {
        jpeg_compress_struct cinfo;
        jpeg_error_mgr err;
        jmp_buf jump;
        unsigned char* block;
        unsigned long size;
    };
    State* const state = static_cast<State*>(std::calloc(1, sizeof(State)));
    if (!state) {
        arMemoryFree(rgbRow);
        return false;
    }
    jpeg_compress_struct& cinfo = state->cinfo;
    jpeg_error_mgr& err = state->err;
    cinfo.client_data = &state->jump;
    if (setjmp(state->jump)) {
        AR_LOG_ERROR("Long jumped out of some trouble!");
        // The memory destination hands its current block back only when it
        // terminates: the block may still name one it already freed while growing.
        if (cinfo.dest)
            (*cinfo.dest->term_destination)(&cinfo);
        jpeg_destroy_compress(&cinfo);
        std::free(state->block);
        std::free(state);
        arMemoryFree(rgbRow);
        return false;
    }
    cinfo.err = jpeg_std_error(&err);
    err.output_message = tavrel_jpeg_output_message;
    err.error_exit = encode_error_exit;
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &state->block, &state->size);
    cinfo.image_width = JDIMENSION(w < 0 ? 0 : w);
    cinfo.image_height = JDIMENSION(h < 0 ? 0 : h);
    int bytesPerPixel = 0;
    switch (format) {
    case AR_IMAGE_FORMAT_LUM8:
        cinfo.input_components = 1;
        cinfo.in_color_space = JCS_GRAYSCALE;
        bytesPerPixel = 1;
        break;
    case AR_IMAGE_FORMAT_RGB888:
        cinfo.input_components = 3;
        cinfo.in_color_space = JCS_RGB;
        bytesPerPixel = 3;
        break;
    case AR_IMAGE_FORMAT_RGBA8888:
        cinfo.input_components = 3;
        cinfo.in_color_space = JCS_RGB;
        bytesPerPixel = 4;
        break;
    case AR_IMAGE_FORMAT_NV21:
        cinfo.input_components = 0;
        cinfo.in_color_space = JCS_YCbCr;
        break;
    default:
        // The 16-bit formats included: their rows are not 8-bit samples, so
        // libjpeg is given nothing it could read past a row.
        cinfo.input_components = 0;
        cinfo.in_color_space = JCS_UNKNOWN;
        break;
    }
    if (bytesPerPixel && w > 0 && h > 0 &&
        !_ar_image_bufferHoldsRows(*imageBuffer, uint64_t(w) * bytesPerPixel, uint64_t(h)))
        ERREXIT(&cinfo, JERR_BUFFER_SIZE);
    jpeg_set_defaults(&cinfo);
    jpeg_default_colorspace(&cinfo);
    jpeg_set_quality(&cinfo, quality < 1 ? 1 : (quality > 100 ? 100 : int(quality)), TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    if (format != AR_IMAGE_FORMAT_RGBA8888 || rgbRow) {
        while (cinfo.next_scanline < cinfo.image_height) {
            const unsigned char* src = imageBuffer->buffer + uint64_t(cinfo.next_scanline) * imageBuffer->stride;
            JSAMPROW row = const_cast<JSAMPROW>(src);
            if (rgbRow) {
                for (int64_t x = 0; x < w; ++x)
                    std::memcpy(rgbRow + 3 * x, src + 4 * x, 3);
                row = rgbRow;
            }
            jpeg_write_scanlines(&cinfo, &row, 1);
        }
    }
    jpeg_finish_compress(&cinfo);
    arMemoryFree(rgbRow);
    jpeg_destroy_compress(&cinfo);
    *data = state->block;
    *size = state->size;
    std::free(state);
    return true;
}

} // namespace CV
} // namespace AR
