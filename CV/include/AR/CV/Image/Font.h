// AR::CV::Font: a fixed proportional bitmap font of 8 x 16 cells for labels in
// debug images. The picture is compiled in; each glyph's ink is measured once
// when the font is built, and glyphs are placed one pixel apart.
//
// A built font is read-only: any number of threads may measure and draw with
// it at once (into different images).
#pragma once

#include "AR/CV/Image/Image.h"

#include <cstdint>

namespace AR {
namespace CV {

class Font {
public:
    static constexpr int BITMAP_WIDTH = 256;
    static constexpr int BITMAP_HEIGHT = 64;
    // 64 rows of 256 characters, '1' for ink; glyph g in the cell at column
    // (g % 32) * 8, row (g / 32) * 16.
    static const char fontBitmap[BITMAP_WIDTH * BITMAP_HEIGHT + 1];
    // Character code (as unsigned byte) -> glyph in the low 8 bits; 0xFFFF for
    // codes without a glyph (they advance like a space).
    static const uint16_t charMap[256];

    Font();

    void updateCharWidths();
    // Ink columns [left, right) and the cell's top row of glyph g; above 255
    // the outputs are left alone.
    void calcCharSymbolBorder(int g, int& left, int& right, int& top) const;
    int getTextWidth(const char* text) const;
    // Text with its top left corner at (x, y). Nothing is drawn unless a whole
    // cell fits at (x, y); glyphs that would reach the right edge end the text.
    void draw(Image<unsigned short>& image, int x, int y, unsigned short value, const char* text) const;
    void draw(Image<Pixel24>& image, int x, int y, const Pixel24& colour, const char* text) const;

private:
    template <typename T>
    void drawText(Image<T>& image, int x, int y, const T& value, const char* text) const;
    int glyphWidth(unsigned char c) const;

    int mCharLeft[256];
    int mCharRight[256];
    int mCharTop[256];
    int mSpaceWidth;
};

} // namespace CV
} // namespace AR
