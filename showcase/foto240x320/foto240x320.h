// The showcase's three stored photographs, in slideshow order. Each is a
// complete 320 x 240 BMP file (16-bit RGB565 pixels described by bit-field
// masks, rows bottom-up) followed by one zero byte that the file does not
// count: 153,673 bytes in flash, read in place by LCD_WriteBMP.
//
// The arrays are plain byte arrays with byte alignment only. GCC would
// otherwise round a large array up to word alignment when optimising for
// speed; aligned(1) on the declarations (and the definitions) keeps them at
// the alignment of their bytes, so they lie back to back in flash and, their
// length being odd, one of them starts at an odd address. Every reader of
// their multi-byte fields must therefore work at any alignment, as the LCD
// driver does by reading 16-bit halves.
//
// Made by tools/bmpgen from the pictures in src/ (see PICTURES.md).
#ifndef FOTO240X320_H
#define FOTO240X320_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern const uint8_t surykatka[153673] __attribute__((aligned(1)));
extern const uint8_t Pelko[153673] __attribute__((aligned(1)));
extern const uint8_t chomik[153673] __attribute__((aligned(1)));

#ifdef __cplusplus
}
#endif

#endif // FOTO240X320_H
