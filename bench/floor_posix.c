/* The floor: write the request, read the answer in as few reads as the line allows,
 * check nothing. The answer's length is known beforehand; each read takes whatever
 * the line holds (one read, when the whole answer came at once) until it is all in.
 *   floor PORT COUNT ANSWER_BYTES [times]
 * With "times", prints each exchange's microseconds instead of the rate. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "floor_frame.h"

enum { AnswerSpace = 512 };

static double Wall(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static double Seconds(struct timeval t) { return (double)t.tv_sec + (double)t.tv_usec * 1e-6; }

/* The process's CPU time so far, user and system. */
static void Cpu(double* user, double* system) {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    *user = Seconds(u.ru_utime);
    *system = Seconds(u.ru_stime);
}

static void Exchange(int fd, const unsigned char* frame, unsigned length, unsigned char* answer, unsigned expected) {
    unsigned got = 0;
    if (write(fd, frame, length) != (ssize_t)length) exit(1);
    while (got < expected) {
        const ssize_t n = read(fd, answer + got, AnswerSpace - got);
        if (n <= 0) exit(1);
        got += (unsigned)n;
    }
}

static int Times(int fd, const unsigned char* frame, unsigned length, unsigned char* answer, unsigned expected,
                 int count) {
    int i;
    Exchange(fd, frame, length, answer, expected);
    printf("exchanges=%d failures=0 us=", count);
    for (i = 0; i < count; ++i) {
        const double t0 = Wall();
        Exchange(fd, frame, length, answer, expected);
        printf("%s%.1f", i == 0 ? "" : ",", (Wall() - t0) * 1e6);
    }
    printf("\n");
    return 0;
}

int main(int argc, char** argv) {
    unsigned char frame[16], answer[AnswerSpace];
    struct termios t;
    int fd, count, i;
    unsigned length, expected;
    double wall0, wall, user0, system0, user, system;
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: %s PORT COUNT ANSWER_BYTES [times]\n", argv[0]);
        return 2;
    }
    count = atoi(argv[2]);
    expected = (unsigned)atoi(argv[3]);
    if (expected == 0 || expected > sizeof answer) return 2;
    fd = open(argv[1], O_RDWR | O_NOCTTY);
    if (fd < 0 || tcgetattr(fd, &t) != 0) return 1;
    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;  /* a larger VMIN makes the terminal hand out 64 bytes a read */
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
    tcflush(fd, TCIOFLUSH);
    length = FloorRequestFrame(frame);
    if (argc == 5) return Times(fd, frame, length, answer, expected, count);
    for (i = 0; i < 20; ++i) Exchange(fd, frame, length, answer, expected);
    wall0 = Wall();
    Cpu(&user0, &system0);
    for (i = 0; i < count; ++i) Exchange(fd, frame, length, answer, expected);
    wall = Wall() - wall0;
    Cpu(&user, &system);
    user -= user0;
    system -= system0;
    printf("exchanges=%d seconds=%.6f per_second=%.1f cpu_us=%.3f user_us=%.3f sys_us=%.3f failures=0\n", count,
           wall, count / wall, (user + system) / count * 1e6, user / count * 1e6, system / count * 1e6);
    close(fd);
    return 0;
}
