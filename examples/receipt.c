/* A receipt through ecrlink: open the port, sell two articles, pay, close, and read
 * the result record after every call.
 *
 *   cc receipt.c $(pkg-config --cflags --libs ecrlink) -o receipt && ./receipt /dev/ttyUSB0
 */
#include <stdio.h>
#include <stdlib.h>

#include "ecrlink/ecrlink.h"

/* Prints what the register answered; returns 0 when the exchange went through. */
static int Report(const char* what, const CmdResult* r, int32_t err) {
    int i;
    if (err != ECR_OK) {
        printf("%-8s refused: error word %d\n", what, (int)err);
        return 1;
    }
    if (r->Status & ECR_LINK_FLAGS) {
        printf("%-8s no good answer: %s\n", what,
               (r->Status & ECR_NO_ANSWER) ? "no answer"
               : (r->Status & ECR_NAK_RECEIVED) ? "NAK" : "checksum error");
        return 1;
    }
    printf("%-8s status %08X, %d field(s):", what, (unsigned)r->Status, (int)r->FieldCount);
    for (i = 0; i < r->FieldCount; ++i) printf(" [%s]", r->Fields[i]);
    printf("\n");
    return 0;
}

int main(int argc, char** argv) {
    const char* port = argc > 1 ? argv[1] : "COM1";
    const char* op = "1"; /* the operator field every command starts with */
    int32_t err = 0;
    int failures = 0;

    if (InitFPport(port, 115200) == -1) {
        fprintf(stderr, "cannot open %s\n", port);
        return 2;
    }
    failures += Report("clock", GetDateTime(op, &err), err);
    failures += Report("open", OpenFiscalReceipt(op, 1, 0, 0, &err), err);
    failures += Report("sale", SaleArticle(op, 1, 12.5, 2, &err), err);   /* 2 x 12.50 */
    failures += Report("sale", SaleArticle(op, 2, 3.99, 1, &err), err);   /* 1 x 3.99 */
    failures += Report("pay", Total(op, 0, 50, &err), err);               /* 50.00 in cash */
    failures += Report("close", CloseFiscalReceipt(op, 0, &err), err);
    CloseFPport();
    return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
