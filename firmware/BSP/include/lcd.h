// The 320 x 240, 16-grey STN panel on the chip's own LCD controller: the one
// frame buffer, the controller set-up, pixels, lines and frames, text in two
// sizes, numbers and full-screen background images.
#ifndef LCD_H
#define LCD_H

#include "common_types.h"

#define LCD_WIDTH 320
#define LCD_HEIGHT 240
#define LCD_BUFFER_SIZE (LCD_WIDTH * LCD_HEIGHT / 2)

// Grey levels: 0 is no dot driven, 15 all dots.
#define WHITE 0x0
#define LIGHTGRAY 0x5
#define DARKGRAY 0xa
#define BLACK 0xf

// 8 x 16 glyphs, 16 bytes each (top row first, bit 7 leftmost, set = ink).
#define FONT_GLYPH_HEIGHT 16
#define FONT_GLYPH_WIDTH 8
extern const uint8 font[256 * FONT_GLYPH_HEIGHT];

void lcd_init();
void lcd_on();
void lcd_off();
uint8 lcd_status();

void lcd_clear();
void lcd_putpixel(uint16 x, uint16 y, uint8 c);
uint8 lcd_getpixel(uint16 x, uint16 y);
void lcd_draw_hline(uint16 xleft, uint16 xright, uint16 y, uint8 color, uint16 width);
void lcd_draw_vline(uint16 yup, uint16 ydown, uint16 x, uint8 color, uint16 width);
void lcd_draw_box(uint16 xleft, uint16 yup, uint16 xright, uint16 ydown, uint8 color, uint16 width);

void lcd_putchar(uint16 x, uint16 y, uint8 color, char ch);
void lcd_puts(uint16 x, uint16 y, uint8 color, const char* s);
void lcd_putint(uint16 x, uint16 y, uint8 color, int32 i);
void lcd_puthex(uint16 x, uint16 y, uint8 color, uint32 i);

void lcd_putchar_x2(uint16 x, uint16 y, uint8 color, char ch);
void lcd_puts_x2(uint16 x, uint16 y, uint8 color, const char* s);
void lcd_putint_x2(uint16 x, uint16 y, uint8 color, int32 i);
void lcd_puthex_x2(uint16 x, uint16 y, uint8 color, uint32 i);

void lcd_putWallpaper(uint8* bmp);

#endif
