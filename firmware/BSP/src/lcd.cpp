// LCD driver: the frame buffer, the controller set-up and every drawing
// operation. All drawing goes through one pixel rule that drops pixels off
// the screen, so nothing is ever written outside the frame buffer: a cell
// that reaches past the right edge is clipped instead of wrapping onto the
// next row.
#include "lcd.h"

#include "number_text.h"
#include "power.h"
#include "s3c44b0x.h"

#define LCD_BYTES_PER_ROW (LCD_WIDTH / 2)

// LCDSADDR1: MODESEL = 2 (16 grey levels); LCDSADDR2: BSWP, so the panel
// shows the bytes in ascending address order.
#define LCDSADDR1_MODESEL_GREY16 0x10000000
#define LCDSADDR2_BSWP 0x20000000
#define LCD_ADDRESS_BITS_21_0 0x003fffff
#define LCDCON1_ENVID 0x1

#define PCOND_ALL_LCD 0xaaaa  // function 10 on every pin: VD0..VD3, VCLK, VLINE, VM, VFRAME
#define PUPD_ALL_OFF 0xff
#define DITHMODE_16_GREY 0x12210
// LCDCON2: LINEBLANK [31:21], HOZVAL [20:10] (4 pixels a clock), LINEVAL [9:0].
#define LCDCON2_FIELDS(lineblank, hozval, lineval) \
    (((lineblank) << 21) | ((hozval) << 10) | (lineval))
#define LCDCON2_320X240 LCDCON2_FIELDS(0, LCD_WIDTH / 4 - 1, LCD_HEIGHT - 1)
#define LCDCON3_SELF_REFRESH_OFF 0
// LCDCON1: CLKVAL [21:12] (VCLK = MCLK / (2 x CLKVAL)), DISMODE [6:5] = 1 for
// 4-bit single scan; WLH, WDLY, MMODE and the polarities 0; ENVID off.
#define LCD_CLKVAL 28
#define LCDCON1_DISMODE_4BIT_SINGLE (0x1 << 5)
#define LCDCON1_VIDEO_OFF ((LCD_CLKVAL << 12) | LCDCON1_DISMODE_4BIT_SINGLE)

// Word aligned and kept within one 4 MB bank (the link script's .lcdbuffer);
// zero, all white, at load. No header declares it: drawing goes through the
// operations below. Its name stays visible to the debugger and the tests.
extern uint8 lcd_buffer[LCD_BUFFER_SIZE];
uint8 lcd_buffer[LCD_BUFFER_SIZE] __attribute__((section(".lcdbuffer"), aligned(4)));

static uint8 state = OFF;

// The pixel rule: the pixel's nibble cleared and c put in its place, the
// other nibble of the byte kept. Coordinates are taken unsigned and wide, so
// that anything past the last column or row (a cell running off the edge, a
// line's later passes) is dropped rather than wrapped.
static inline __attribute__((always_inline)) void lcd_pixel_rule(uint32 x, uint32 y, uint8 c) {
    if (x >= LCD_WIDTH || y >= LCD_HEIGHT) return;
    uint8* byte = &lcd_buffer[x / 2 + y * LCD_BYTES_PER_ROW];
    *byte = (*byte & ~(0xF0 >> ((x % 2) * 4))) | (c << ((1 - x % 2) * 4));
}
#define LCD_PUTPIXEL(x, y, c) lcd_pixel_rule((x), (y), (c))

void lcd_init() {
    power_on(LCD);

    PCOND = PCOND_ALL_LCD;
    PUPD = PUPD_ALL_OFF;

    // Dithering for 16 grey levels on a 4-bit panel.
    DITHMODE = DITHMODE_16_GREY;
    DP1_2 = 0xa5a5;
    DP4_7 = 0xba5da65;
    DP3_5 = 0xa5a5f;
    DP2_3 = 0xd6b;
    DP5_7 = 0xeb7b5ed;
    DP3_4 = 0x7dbe;
    DP4_5 = 0x7ebdf;
    DP6_7 = 0x7fdfbfe;

    REDLUT = 0;
    GREENLUT = 0;
    BLUELUT = 0;

    LCDCON2 = LCDCON2_320X240;
    LCDCON3 = LCDCON3_SELF_REFRESH_OFF;

    uint32 first = (uint32)lcd_buffer;
    uint32 end = ((uint32)lcd_buffer + LCD_BUFFER_SIZE) & LCD_ADDRESS_BITS_21_0;
    LCDSADDR1 = LCDSADDR1_MODESEL_GREY16 | (first >> 1);
    LCDSADDR2 = LCDSADDR2_BSWP | (end >> 1);
    LCDSADDR3 = LCD_BYTES_PER_ROW / 2;  // page width in half-words, no virtual screen

    LCDCON1 = LCDCON1_VIDEO_OFF;

    lcd_off();
}

void lcd_on() {
    LCDCON1 |= LCDCON1_ENVID;
    state = ON;
}

void lcd_off() {
    LCDCON1 &= ~LCDCON1_ENVID;
    state = OFF;
}

uint8 lcd_status() {
    return state;
}

void lcd_clear() {
    // Byte stores, first to last: the volatile keeps them bytes.
    volatile uint8* p = lcd_buffer;
    for (uint32 i = 0; i < LCD_BUFFER_SIZE; i++) p[i] = 0;
}

void lcd_putpixel(uint16 x, uint16 y, uint8 c) {
    LCD_PUTPIXEL(x, y, c);
}

uint8 lcd_getpixel(uint16 x, uint16 y) {
    if (x >= LCD_WIDTH || y >= LCD_HEIGHT) return WHITE;
    uint8 byte = lcd_buffer[x / 2 + y * LCD_BYTES_PER_ROW];
    return (byte >> ((x % 2) ? 0 : 4)) & 0xF;
}

// The lines take their ends as wide unsigned values, so that a band's later
// passes past the last row or column are dropped, not wrapped round.
static void hline(uint32 xleft, uint32 xright, uint32 y, uint8 color, uint32 width) {
    for (uint32 k = 0; k < width; k++)
        for (uint32 x = xleft; x <= xright && x < LCD_WIDTH; x++) LCD_PUTPIXEL(x, y + k, color);
}

static void vline(uint32 yup, uint32 ydown, uint32 x, uint8 color, uint32 width) {
    for (uint32 k = 0; k < width; k++)
        for (uint32 y = yup; y <= ydown && y < LCD_HEIGHT; y++) LCD_PUTPIXEL(x + k, y, color);
}

void lcd_draw_hline(uint16 xleft, uint16 xright, uint16 y, uint8 color, uint16 width) {
    hline(xleft, xright, y, color, width);
}

void lcd_draw_vline(uint16 yup, uint16 ydown, uint16 x, uint8 color, uint16 width) {
    vline(yup, ydown, x, color, width);
}

void lcd_draw_box(uint16 xleft, uint16 yup, uint16 xright, uint16 ydown, uint8 color,
                  uint16 width) {
    // Each pass draws the outline one pixel further in. Once the outline has
    // closed up on either axis every pixel inside the frame is drawn, and a
    // further pass would only reach outside the rectangle given (or wrap an
    // edge past 0 to the far side of the screen): the frame stops there. The
    // first pass is always drawn, as given, even for swapped corners.
    int32 left = xleft, up = yup, right = xright, down = ydown;
    for (uint32 k = 0; k < width && (k == 0 || (left <= right && up <= down)); k++) {
        hline(left, right, up, color, 1);
        hline(left, right, down, color, 1);
        vline(up, down, left, color, 1);
        vline(up, down, right, color, 1);
        left++;
        up++;
        right--;
        down--;
    }
}

// A glyph cell, `scale` screen pixels a font dot: the whole cell is painted,
// ink in `color`, the rest white.
static inline __attribute__((always_inline)) void put_cell(uint32 x, uint32 y, uint8 color, char ch,
                                                           uint32 scale) {
    const uint8* glyph = &font[(uint8)ch * FONT_GLYPH_HEIGHT];
    for (uint32 line = 0; line < FONT_GLYPH_HEIGHT * scale; line++) {
        uint8 bits = glyph[line / scale];
        for (uint32 row = 0; row < FONT_GLYPH_WIDTH * scale; row++) {
            uint8 c = (bits & (0x80 >> (row / scale))) ? color : WHITE;
            LCD_PUTPIXEL(x + row, y + line, c);
        }
    }
}

void lcd_putchar(uint16 x, uint16 y, uint8 color, char ch) {
    put_cell(x, y, color, ch, 1);
}

void lcd_putchar_x2(uint16 x, uint16 y, uint8 color, char ch) {
    put_cell(x, y, color, ch, 2);
}

void lcd_puts(uint16 x, uint16 y, uint8 color, const char* s) {
    for (; *s; s++, x += FONT_GLYPH_WIDTH) lcd_putchar(x, y, color, *s);
}

void lcd_puts_x2(uint16 x, uint16 y, uint8 color, const char* s) {
    for (; *s; s++, x += 2 * FONT_GLYPH_WIDTH) lcd_putchar_x2(x, y, color, *s);
}

// Each number operation keeps its own buffer: the last text it built.
static char putint_buffer[12];
static char putint_x2_buffer[12];
static char puthex_buffer[9];
static char puthex_x2_buffer[9];

void lcd_putint(uint16 x, uint16 y, uint8 color, int32 i) {
    lcd_puts(x, y, color, format_int(putint_buffer, sizeof putint_buffer, i));
}

void lcd_putint_x2(uint16 x, uint16 y, uint8 color, int32 i) {
    lcd_puts_x2(x, y, color, format_int(putint_x2_buffer, sizeof putint_x2_buffer, i));
}

void lcd_puthex(uint16 x, uint16 y, uint8 color, uint32 i) {
    lcd_puts(x, y, color, format_hex(puthex_buffer, sizeof puthex_buffer, i));
}

void lcd_puthex_x2(uint16 x, uint16 y, uint8 color, uint32 i) {
    lcd_puts_x2(x, y, color, format_hex(puthex_x2_buffer, sizeof puthex_x2_buffer, i));
}

// A 320 x 240, 4-bit BMP file image: only bfOffBits is read, byte by byte
// (the image may lie at any address). Rows are stored bottom first; index i
// shows as grey 15 - i, so a black-to-white palette shows as drawn.
void lcd_putWallpaper(uint8* bmp) {
    uint32 offbits = bmp[10] + (bmp[11] << 8) + (bmp[12] << 16) + ((uint32)bmp[13] << 24);
    const uint8* pixels = bmp + offbits;
    for (uint32 ySrc = 0; ySrc < LCD_HEIGHT; ySrc++) {
        uint32 yDst = LCD_HEIGHT - 1 - ySrc;
        const uint8* src = pixels + ySrc * LCD_BYTES_PER_ROW;
        uint8* dst = lcd_buffer + yDst * LCD_BYTES_PER_ROW;
        for (uint32 i = 0; i < LCD_BYTES_PER_ROW; i++) dst[i] = (uint8)~src[i];
    }
}
