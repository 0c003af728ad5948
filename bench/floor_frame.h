/* The floor's request: the frame the library sends for command 0x28 with data "1;". */
#ifndef BENCH_FLOOR_FRAME_H
#define BENCH_FLOOR_FRAME_H

#include <string.h>

/* Writes the frame into frame[0..11]; returns its length. */
static inline unsigned FloorRequestFrame(unsigned char* frame) {
    const char* data = "1;";
    const unsigned n = (unsigned)strlen(data);
    unsigned sum = 0, i;
    frame[0] = 0x01;
    frame[1] = (unsigned char)(n + 0x24);
    frame[2] = 0x21;
    frame[3] = 0x28;
    memcpy(frame + 4, data, n);
    frame[4 + n] = 0x05;
    for (i = 1; i <= 4 + n; ++i) sum += frame[i];
    for (i = 0; i < 4; ++i) frame[8 + n - i] = (unsigned char)(0x30 + ((sum >> (4 * i)) & 0xF));
    frame[9 + n] = 0x03;
    return n + 10;
}

#endif
