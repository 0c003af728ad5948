/* The floor on Windows: write the request, read the whole answer in one ReadFile,
 * check nothing. Prints "ready" before the measured part and waits for a line on its
 * input, and waits for another after the result (see exchange_bench.cpp).
 *   floor PORT COUNT ANSWER_BYTES [times]
 * With "times", prints each exchange's microseconds instead, without the handshake. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include "floor_frame.h"

static double Wall(void) {
    LARGE_INTEGER now, rate;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&rate);
    return (double)now.QuadPart / (double)rate.QuadPart;
}

/* A FILETIME holds 100 ns steps in two 32-bit halves. The high half is widened before the shift,
   which would otherwise not fit its type; 10,000,000 steps give 1.0 s. */
static double FileTimeSeconds(const FILETIME* t) {
    return (double)(((unsigned long long)t->dwHighDateTime << 32) | t->dwLowDateTime) * 1e-7;
}

static double Cpu(void) {
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    return FileTimeSeconds(&kernel) + FileTimeSeconds(&user);
}

static void AwaitGo(const char* say) {
    char line[16];
    if (say != NULL) printf("%s\n", say);
    fflush(stdout);
    if (fgets(line, sizeof line, stdin) == NULL) exit(1);
}

/* A failed or short transfer ends the process with status 1, so a result line is finished only
   when every exchange succeeded; that is why failures=0 is printed as a constant. */
static void Exchange(HANDLE port, const unsigned char* frame, DWORD length, unsigned char* answer, DWORD expected) {
    DWORD put = 0, got = 0;
    if (!WriteFile(port, frame, length, &put, NULL) || put != length) exit(1);
    /* ReadFile also succeeds when its timeout runs out with fewer bytes, so the count has to be
       compared too. */
    if (!ReadFile(port, answer, expected, &got, NULL) || got != expected) exit(1);
}

static int Times(HANDLE port, const unsigned char* frame, DWORD length, unsigned char* answer, DWORD expected,
                 int count) {
    int i;
    Exchange(port, frame, length, answer, expected);
    printf("exchanges=%d failures=0 us=", count);
    for (i = 0; i < count; ++i) {
        const double t0 = Wall();
        Exchange(port, frame, length, answer, expected);
        /* The time is taken before printf runs and the next t0 after it, so printing stays out of
           the figures. */
        printf("%s%.1f", i == 0 ? "" : ",", (Wall() - t0) * 1e6);
    }
    printf("\n");
    return 0;
}

int main(int argc, char** argv) {
    unsigned char frame[16], answer[512];
    char path[300];
    /* No interval timeout: a read returns once all the requested bytes are in, or after 2000 ms
       with what has come. Writes have no time limit. */
    COMMTIMEOUTS timeouts = {0, 0, 2000, 0, 0};
    HANDLE port;
    DCB dcb;
    int count, i;
    DWORD length, expected;
    double wall0, cpu0, wall, cpu;
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: %s PORT COUNT ANSWER_BYTES [times]\n", argv[0]);
        return 2;
    }
    count = atoi(argv[2]);
    expected = (DWORD)atoi(argv[3]);
    if (expected == 0 || expected > sizeof answer) return 2;
    /* The device prefix is needed for ports above COM9: COM12 is opened as \\.\COM12. */
    snprintf(path, sizeof path, "\\\\.\\%s", argv[1]);
    port = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (port == INVALID_HANDLE_VALUE) return 1;
    memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    /* Filled from the port first, so that settings not assigned below keep their current values. */
    GetCommState(port, &dcb);
    dcb.BaudRate = 115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    SetCommState(port, &dcb);
    SetCommTimeouts(port, &timeouts);
    /* Bytes left from an earlier run would be counted as part of the first answer. */
    PurgeComm(port, PURGE_RXCLEAR | PURGE_TXCLEAR);
    length = FloorRequestFrame(frame);
    if (argc == 5) return Times(port, frame, length, answer, expected, count);
    for (i = 0; i < 20; ++i) Exchange(port, frame, length, answer, expected);
    /* Comes after the warm-up and before both clocks are read, so neither the 20 exchanges nor the
       wait for input is measured. */
    AwaitGo("ready");
    wall0 = Wall();
    cpu0 = Cpu();
    for (i = 0; i < count; ++i) Exchange(port, frame, length, answer, expected);
    wall = Wall() - wall0;
    cpu = Cpu() - cpu0;
    printf("exchanges=%d seconds=%.6f per_second=%.1f cpu_us=%.3f failures=0\n", count, wall, count / wall,
           cpu / count * 1e6);
    AwaitGo(NULL);
    CloseHandle(port);
    return 0;
}
