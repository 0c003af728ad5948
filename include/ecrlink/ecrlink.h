/*
 * ecrlink: driver for a fiscal cash register on a serial line.
 *
 * Every call runs on the caller's thread and blocks until its exchange with the
 * register ends. The library takes no locks: calls must be serialised by the caller.
 * A call that arrives while an exchange is under way is refused.
 *
 * Every pointer the library returns points into its own static storage: it stays
 * valid until the library is unloaded, but the next exchange overwrites what it
 * points to. Never free it.
 *
 * Texts cross the boundary unchanged, one byte a character; the built-in description
 * texts are Russian in Windows-1251.
 */
#ifndef ECRLINK_ECRLINK_H
#define ECRLINK_ECRLINK_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#  define ECR_CALL __stdcall  /* the called function removes its arguments */
#  define ECR_CDECL __cdecl
#else
#  define ECR_CALL
#  define ECR_CDECL
#endif

#if defined(ECRLINK_BUILD)
#  if defined(_WIN32)
#    define ECR_API /* names and argument sizes come from exports/ecrlink.def */
#  else
#    define ECR_API __attribute__((visibility("default")))
#  endif
#elif defined(_WIN32) && !defined(ECRLINK_STATIC)
#  define ECR_API __declspec(dllimport)
#else
#  define ECR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- The result record ---------------------------------------------------------
 * Every command call returns the address of the one CmdResult. Its layout is fixed
 * and packed: 134 bytes with 32-bit pointers, 226 bytes with 64-bit pointers.
 *
 *   offset (32-bit / 64-bit)  field
 *     0 /   0  FieldCount   entries of Fields that hold fields of the last answer
 *     4 /   4  Command      command code of the last accepted exchange
 *     8 /   8  Reserved     always 0
 *    12 /  12  Status       status flag word (ECR_* flags below)
 *    16 /  16  Description  description text of the command (CmdDescription)
 *    20 /  24  Request      the data sent by the last accepted exchange
 *    24 /  32  Answer       the answer data as received, at most 128 characters
 *    28 /  40  Prefix       the answer's prefix, at most 19 characters
 *    48 /  60  Fields       the answer's fields, split at ';'
 *   128 / 220  StatusBytes  the six status bytes, bit 7 cleared
 */
#pragma pack(push, 1)
typedef struct CmdResult {
    int32_t FieldCount;
    int32_t Command;
    int32_t Reserved;
    uint32_t Status;
    const char* Description;
    const char* Request;
    const char* Answer;
    char Prefix[20];
    char* Fields[20];
    uint8_t StatusBytes[6];
} CmdResult;
#pragma pack(pop)

/* Link flags: how the exchange ended. At most one is set, and never beside a device flag. */
#define ECR_CHECKSUM_ERROR 0x01000000u /* an answer came, but its checksum is wrong */
#define ECR_NAK_RECEIVED   0x02000000u /* the register answered NAK */
#define ECR_NO_ANSWER      0x04000000u /* no answer ended before the wait gave up */
#define ECR_LINK_FLAGS     0x07000000u

/* Device flags: bits 0 to 5 of the status bytes, named ECR_S<byte>_B<bit>. */
#define ECR_S0_B0 0x00000001u
#define ECR_S0_B1 0x00000002u
#define ECR_S0_B2 0x00000004u
#define ECR_S0_B4 0x00000008u
#define ECR_S0_B5 0x08000000u
#define ECR_S1_B0 0x00000010u
#define ECR_S1_B1 0x00000020u
#define ECR_S1_B2 0x00000040u
#define ECR_S1_B3 0x00000080u
#define ECR_S1_B4 0x00000100u
#define ECR_S1_B5 0x00001000u
#define ECR_S2_B0 0x00000200u
#define ECR_S2_B3 0x00000400u
#define ECR_S2_B5 0x00000800u
#define ECR_S4_B0 0x00010000u
#define ECR_S4_B2 0x00002000u
#define ECR_S4_B3 0x00100000u
#define ECR_S4_B4 0x00020000u
#define ECR_S4_B5 0x10000000u
#define ECR_S5_B0 0x00040000u
#define ECR_S5_B1 0x00200000u
#define ECR_S5_B2 0x00080000u
#define ECR_S5_B3 0x00400000u
#define ECR_S5_B4 0x00800000u
#define ECR_S5_B5 0x00004000u
#define ECR_DEVICE_FLAGS 0x18FF7FFFu

/* Error words, written through the last parameter of every command entry point. */
#define ECR_OK                 0
#define ECR_ERR_BAD_EAN13      (-100) /* PrintEAN13Code: not 12 decimal digits; nothing sent */
#define ECR_ERR_DATA_TOO_LONG  (-101) /* the command data does not fit one frame; nothing sent */
#define ECR_ERR_NOT_FINITE     (-102) /* an amount is infinite or NaN; nothing sent */
#define ECR_ERR_CONTROL_BYTE   (-103) /* the command data holds a line control byte; nothing sent */

/* ---- The port --------------------------------------------------------------------
 * InitFPport opens the port (Windows: "COM1", "COM12", ...; Linux: a name under /dev/
 * such as "ttyUSB0", or a path beginning with '/'; at most 255 characters), sets
 * 8 data bits, no parity, one stop bit at baudRate, a 100 ms read time-out, and
 * discards whatever the port held. A port the library already holds is closed first.
 * Returns the port's handle, or -1 when it cannot be opened or configured. Must be
 * called before any command; it makes the library ready even when it fails, so a
 * later command then ends at once with ECR_NO_ANSWER.
 */
ECR_API int32_t ECR_CALL InitFPport(const char* portName, int32_t baudRate);

/* CloseFPport releases the port (caller-pops convention on 32-bit Windows).
 * Returns non-zero when the port was closed, 0 when none was open or closing failed.
 */
ECR_API int32_t ECR_CDECL CloseFPport(void);

/* ---- Exchanges ------------------------------------------------------------------
 * SendCmdAll sends command `code` (its low 8 bits travel) with `data`, a text of
 * ';'-terminated fields, waits for the answer and decodes it. It waits while bytes
 * keep coming and gives up after about 5 s of silence. Returns the address of the
 * result record, never null; when the call is refused (port never opened, or an
 * exchange under way) the record is unchanged. Data over 219 bytes is not sent, nor
 * data holding one of the line's control bytes (0x01 SOH, 0x03 ETX, 0x04 EOT,
 * 0x05 ENQ, 0x15 NAK, 0x16 SYN), which the register would take for framing: the
 * exchange is recorded and ends at once with ECR_NO_ANSWER. A null `data` is sent as
 * empty data.
 */
ECR_API CmdResult* ECR_CALL SendCmdAll(int32_t code, const char* data);

/* SendLast repeats the last command with its data: with the same sequence value when
 * NewSeq is 0, else with the next one; data SendCmdAll would not send is not sent
 * again. Returns 0 when it ran, -1 when refused.
 */
ECR_API int32_t ECR_CALL SendLast(int32_t NewSeq);

/* SendLastEx does as SendLast and returns the result record, or null when refused. */
ECR_API CmdResult* ECR_CALL SendLastEx(int32_t NewSeq);

/* CmdDescription returns the Windows-1251 description of a command code, or the one
 * fallback text "invalid command" for a code without one. Never null; may be called
 * at any time.
 */
ECR_API const char* ECR_CALL CmdDescription(int32_t code);

/* -- command entry points -- */
/* Each command entry point writes its arguments into the command data, a text of
 * ';'-terminated fields, and sends it with its command code through SendCmdAll. It
 * writes ECR_OK through err (nothing when err is null) and returns the address of the
 * result record, never null, also when the exchange is refused. Other error words:
 * ECR_ERR_DATA_TOO_LONG, the data is over 219 bytes: the exchange is recorded with at
 * most 299 characters of it, nothing is written to the port and it ends with
 * ECR_NO_ANSWER; ECR_ERR_CONTROL_BYTE, the data (at most 219 bytes) holds one of the
 * line's control bytes, as a text argument may: recorded and not written the same way;
 * ECR_ERR_NOT_FINITE, an amount is infinite or NaN: nothing is sent and the record is
 * unchanged.
 * The comment above each gives its code and its data, where
 *   s1     the text, unchanged (a null pointer is sent as "(null)")
 *   i1     signed decimal;  i1:02  the same, at least 2 characters, zero-padded
 *   i1:X2  the value as unsigned 32 bits in upper-case hex, at least 2 digits (X4: 4)
 *   x1:.2  fixed-point with 2 decimals (x1:.3: 3), rounded to nearest, ties to even,
 *          with '.' whatever the locale
 */
/* ---- generated from commands/command_list.h by make generated: edit the list, not these lines */
/* 0x20: s1;s2;s3; */
ECR_API CmdResult* ECR_CALL SetDateTime(const char* s1, const char* s2, const char* s3, int32_t* err);
/* 0x21: s1; */
ECR_API CmdResult* ECR_CALL GetDateTime(const char* s1, int32_t* err);
/* 0x22: s1;i1;s2;i2; */
ECR_API CmdResult* ECR_CALL SetHeaderFooter(const char* s1, int32_t i1, const char* s2, int32_t i2, int32_t* err);
/* 0x23: s1;i1; */
ECR_API CmdResult* ECR_CALL GetHeaderFooter(const char* s1, int32_t i1, int32_t* err);
/* 0x24: s1;i1;s2;i2;i3;i4:X2;s3; */
ECR_API CmdResult* ECR_CALL ProgrammingArticle(const char* s1, int32_t i1, const char* s2, int32_t i2, int32_t i3, int32_t i4, const char* s3, int32_t* err);
/* 0x24: s1;i1;s2;i2;i3;i4:X2;s3; */
ECR_API CmdResult* ECR_CALL AddArticul(const char* s1, int32_t i1, const char* s2, int32_t i2, int32_t i3, int32_t i4, const char* s3, int32_t* err);
/* 0x25: s1;i1; */
ECR_API CmdResult* ECR_CALL GetArticulIndex(const char* s1, int32_t i1, int32_t* err);
/* 0x26: s1;i1; */
ECR_API CmdResult* ECR_CALL GetArticulDataByIndex(const char* s1, int32_t i1, int32_t* err);
/* 0x27: s1;i1;i2;i3:X4;i4:X2;i5:X2;i6:X2;i7:02; */
ECR_API CmdResult* ECR_CALL SetRegistratorParams(const char* s1, int32_t i1, int32_t i2, int32_t i3, int32_t i4, int32_t i5, int32_t i6, int32_t i7, int32_t* err);
/* 0x28: s1; */
ECR_API CmdResult* ECR_CALL GetRegistratorParams(const char* s1, int32_t* err);
/* 0x29: s1;i1;s2; */
ECR_API CmdResult* ECR_CALL SetUserLogo(const char* s1, int32_t i1, const char* s2, int32_t* err);
/* 0x2B: s1;s2;s3;s4; */
ECR_API CmdResult* ECR_CALL SetModePsw(const char* s1, const char* s2, const char* s3, const char* s4, int32_t* err);
/* 0x2D: s1;i1;i2:X2;s2; */
ECR_API CmdResult* ECR_CALL SetPaymentParams(const char* s1, int32_t i1, int32_t i2, const char* s2, int32_t* err);
/* 0x2E: s1;i1; */
ECR_API CmdResult* ECR_CALL GetPaymentParams(const char* s1, int32_t i1, int32_t* err);
/* 0x2F: s1;i1;s2;s3; */
ECR_API CmdResult* ECR_CALL SetOperatorParams(const char* s1, int32_t i1, const char* s2, const char* s3, int32_t* err);
/* 0x30: s1;i1; */
ECR_API CmdResult* ECR_CALL GetOperatorParams(const char* s1, int32_t i1, int32_t* err);
/* 0x31: s1;i1;i2; */
ECR_API CmdResult* ECR_CALL ProgramLogoSize(const char* s1, int32_t i1, int32_t i2, int32_t* err);
/* 0x32: s1;i1;s2; */
ECR_API CmdResult* ECR_CALL ProgrammingDepartment(const char* s1, int32_t i1, const char* s2, int32_t* err);
/* 0x33: s1;i1; */
ECR_API CmdResult* ECR_CALL GetDepartmentName(const char* s1, int32_t i1, int32_t* err);
/* 0x40: s1;s2;s3; */
ECR_API CmdResult* ECR_CALL Fiscalize(const char* s1, const char* s2, const char* s3, int32_t* err);
/* 0x41: s1;s2; */
ECR_API CmdResult* ECR_CALL SetSerialNumber(const char* s1, const char* s2, int32_t* err);
/* 0x42: s1; */
ECR_API CmdResult* ECR_CALL GetSerialNumber(const char* s1, int32_t* err);
/* 0x43: s1;s2; */
ECR_API CmdResult* ECR_CALL SetFiscalNumber(const char* s1, const char* s2, int32_t* err);
/* 0x44: s1; */
ECR_API CmdResult* ECR_CALL GetFiscalNumber(const char* s1, int32_t* err);
/* 0x45: s1;s2;s3; */
ECR_API CmdResult* ECR_CALL SetTaxIdNumber(const char* s1, const char* s2, const char* s3, int32_t* err);
/* 0x46: s1; */
ECR_API CmdResult* ECR_CALL GetTaxIdNumber(const char* s1, int32_t* err);
/* 0x47: s1;i1;i2:X2;s2;s3;-1; */
ECR_API CmdResult* ECR_CALL SetTaxes(const char* s1, int32_t i1, int32_t i2, const char* s2, const char* s3, int32_t* err);
/* 0x48: s1;i1; */
ECR_API CmdResult* ECR_CALL GetTaxes(const char* s1, int32_t i1, int32_t* err);
/* 0x4C: s1; */
ECR_API CmdResult* ECR_CALL ReadID_DEV(const char* s1, int32_t* err);
/* 0x51: s1;i1; */
ECR_API CmdResult* ECR_CALL ChangeProt(const char* s1, int32_t i1, int32_t* err);
/* 0x60: s1; */
ECR_API CmdResult* ECR_CALL OpenNonFiscalReceipt(const char* s1, int32_t* err);
/* 0x60: s1; */
ECR_API CmdResult* ECR_CALL OpenServiceReceipt(const char* s1, int32_t* err);
/* 0x61: s1;s2; */
ECR_API CmdResult* ECR_CALL PrintText(const char* s1, const char* s2, int32_t* err);
/* 0x61: s1;s2; */
ECR_API CmdResult* ECR_CALL PrintFiscalText(const char* s1, const char* s2, int32_t* err);
/* 0x63: s1;i1;i2;i3; */
ECR_API CmdResult* ECR_CALL OpenFiscalReceipt(const char* s1, int32_t i1, int32_t i2, int32_t i3, int32_t* err);
/* 0x64: s1;i1;s2;s3; */
ECR_API CmdResult* ECR_CALL SellItem(const char* s1, int32_t i1, const char* s2, const char* s3, int32_t* err);
/* 0x64: s1;i1;x2:.3;x1:.2; */
ECR_API CmdResult* ECR_CALL SaleArticle(const char* s1, int32_t i1, double x1, double x2, int32_t* err);
/* 0x65: s1;0; */
ECR_API CmdResult* ECR_CALL CloseNonFiscalReceipt(const char* s1, int32_t* err);
/* 0x65: s1;i1; */
ECR_API CmdResult* ECR_CALL CloseFiscalReceipt(const char* s1, int32_t i1, int32_t* err);
/* 0x65: s1;0; */
ECR_API CmdResult* ECR_CALL CloseServiceReceipt(const char* s1, int32_t* err);
/* 0x67: s1;i1;x1:.2; */
ECR_API CmdResult* ECR_CALL Total(const char* s1, int32_t i1, double x1, int32_t* err);
/* 0x68: s1;x1:.2; */
ECR_API CmdResult* ECR_CALL PercentDiscountArt(const char* s1, double x1, int32_t* err);
/* 0x69: s1;x1:.2; */
ECR_API CmdResult* ECR_CALL AbsDiscountArt(const char* s1, double x1, int32_t* err);
/* 0x6B: s1;i1; */
ECR_API CmdResult* ECR_CALL OperationCancel(const char* s1, int32_t i1, int32_t* err);
/* 0x6D: s1;1; when i1 is not 0, else s1;0; */
ECR_API CmdResult* ECR_CALL PrintTotal(const char* s1, int32_t i1, int32_t* err);
/* 0x6E: s1;i1;x1:.2; */
ECR_API CmdResult* ECR_CALL ServiceInputOutput(const char* s1, int32_t i1, double x1, int32_t* err);
/* 0x70: s1;i1; */
ECR_API CmdResult* ECR_CALL SelectDepartment(const char* s1, int32_t i1, int32_t* err);
/* 0x73: s1;x1:.2; */
ECR_API CmdResult* ECR_CALL PercentDiscountSum(const char* s1, double x1, int32_t* err);
/* 0x74: s1;x1:.2; */
ECR_API CmdResult* ECR_CALL AbsDiscountSum(const char* s1, double x1, int32_t* err);
/* 0x75: s1;x1:.2;i1; */
ECR_API CmdResult* ECR_CALL PercentDiscountTax(const char* s1, double x1, int32_t i1, int32_t* err);
/* 0x76: s1;x1:.2;i1; */
ECR_API CmdResult* ECR_CALL AbsDiscountTax(const char* s1, double x1, int32_t i1, int32_t* err);
/* 0x80: s1; */
ECR_API CmdResult* ECR_CALL GetDeviceInfo(const char* s1, int32_t* err);
/* 0x80: s1; */
ECR_API CmdResult* ECR_CALL GetDiagnosticInfo(const char* s1, int32_t* err);
/* 0x81: s1;i1;i2;s2; */
ECR_API CmdResult* ECR_CALL DisplayText(const char* s1, const char* s2, int32_t i1, int32_t i2, int32_t* err);
/* 0x82: s1;i1; */
ECR_API CmdResult* ECR_CALL DoSound(const char* s1, int32_t i1, int32_t* err);
/* 0x83: s1; */
ECR_API CmdResult* ECR_CALL OpenDrawer(const char* s1, int32_t* err);
/* 0x84: s1;i1; */
ECR_API CmdResult* ECR_CALL DoInternalTest(const char* s1, int32_t i1, int32_t* err);
/* 0x85: s1;i1; */
ECR_API CmdResult* ECR_CALL SkipLines(const char* s1, int32_t i1, int32_t* err);
/* 0x86: s1; */
ECR_API CmdResult* ECR_CALL CutReceipt(const char* s1, int32_t* err);
/* 0x87: s1;i1:X2;i2:X2; */
ECR_API CmdResult* ECR_CALL SendImpulse(const char* s1, int32_t i1, int32_t i2, int32_t* err);
/* 0xA0: s1; */
ECR_API CmdResult* ECR_CALL GetResStatInfo(const char* s1, int32_t* err);
/* 0xA1: s1;i1; */
ECR_API CmdResult* ECR_CALL FiscalClosure(const char* s1, int32_t i1, int32_t* err);
/* 0xA1: s1;i1; */
ECR_API CmdResult* ECR_CALL DoZXReport(const char* s1, int32_t i1, int32_t* err);
/* 0xA2: s1;s2;s3;i1; */
ECR_API CmdResult* ECR_CALL PrintPeriodReportByDate(const char* s1, const char* s2, const char* s3, int32_t i1, int32_t* err);
/* 0xA3: s1;i1;i2;i3; */
ECR_API CmdResult* ECR_CALL PrintPeriodReportByNum(const char* s1, int32_t i1, int32_t i2, int32_t i3, int32_t* err);
/* 0xA4: s1;i1;i2; */
ECR_API CmdResult* ECR_CALL PrintSellProductsReport(const char* s1, int32_t i1, int32_t i2, int32_t* err);
/* 0xA4: s1;i1;i2; */
ECR_API CmdResult* ECR_CALL ArticulsReport(const char* s1, int32_t i1, int32_t i2, int32_t* err);
/* 0xA5: s1;i1;i2; */
ECR_API CmdResult* ECR_CALL MakeCopyByNum(const char* s1, int32_t i1, int32_t i2, int32_t* err);
/* 0xA6: s1;i1;i2; */
ECR_API CmdResult* ECR_CALL DepartmentReport(const char* s1, int32_t i1, int32_t i2, int32_t* err);
/* 0xA7: s1; */
ECR_API CmdResult* ECR_CALL ReadParamAZReport(const char* s1, int32_t* err);
/* 0xA8: s1;s2;i1; */
ECR_API CmdResult* ECR_CALL SetParamAZReport(const char* s1, const char* s2, int32_t i1, int32_t* err);
/* 0xB0: s1; */
ECR_API CmdResult* ECR_CALL CashAcceptorReset(const char* s1, int32_t* err);
/* 0xB1: s1; */
ECR_API CmdResult* ECR_CALL GetCashAcceptorStatus(const char* s1, int32_t* err);
/* 0xB2: s1; */
ECR_API CmdResult* ECR_CALL PollCashAcceptor(const char* s1, int32_t* err);
/* 0xB3: s1;s2;s3; */
ECR_API CmdResult* ECR_CALL EnableBillTypes(const char* s1, const char* s2, const char* s3, int32_t* err);
/* 0xB4: s1; */
ECR_API CmdResult* ECR_CALL AcceptCash(const char* s1, int32_t* err);
/* 0xB5: s1; */
ECR_API CmdResult* ECR_CALL ReturnCash(const char* s1, int32_t* err);
/* 0xB6: s1; */
ECR_API CmdResult* ECR_CALL GetCashAcceptorIdentification(const char* s1, int32_t* err);
/* 0xB7: s1; */
ECR_API CmdResult* ECR_CALL HoldCash(const char* s1, int32_t* err);
/* 0xB8: s1; */
ECR_API CmdResult* ECR_CALL GetBillTable(const char* s1, int32_t* err);
/* 0xBA: s1; */
ECR_API CmdResult* ECR_CALL GetBalance(const char* s1, int32_t* err);
/* 0xBB: s1; */
ECR_API CmdResult* ECR_CALL GetInfoStatus(const char* s1, int32_t* err);
/* 0xBC: s1;x1:.2;i1; */
ECR_API CmdResult* ECR_CALL EnableAcceptMoney(const char* s1, double x1, int32_t i1, int32_t* err);
/* 0xE0: s1;i1;i2;i3; */
ECR_API CmdResult* ECR_CALL DayTaxSumsInfo(const char* s1, int32_t i1, int32_t i2, int32_t i3, int32_t* err);
/* 0xE1: s1;i1;i2; */
ECR_API CmdResult* ECR_CALL SumsByTypePaymentInfo(const char* s1, int32_t i1, int32_t i2, int32_t* err);
/* 0xE2: s1;i1; */
ECR_API CmdResult* ECR_CALL GetDayCount(const char* s1, int32_t i1, int32_t* err);
/* 0xE6: s1;i1:X2; */
ECR_API CmdResult* ECR_CALL SellBaseZero(const char* s1, int32_t i1, int32_t* err);
/* 0xEA: s1;i1; */
ECR_API CmdResult* ECR_CALL ReportModemStat(const char* s1, int32_t i1, int32_t* err);
/* 0xF3: s1; */
ECR_API CmdResult* ECR_CALL ReBootECR(const char* s1, int32_t* err);
/* 0xFA: s1; */
ECR_API CmdResult* ECR_CALL ReadNetParams(const char* s1, int32_t* err);
/* 0xFB: s1;i1;s2;s3;s4;s5;s6;s7;s8; */
ECR_API CmdResult* ECR_CALL SetNetParams(const char* s1, int32_t i1, const char* s2, const char* s3, const char* s4, const char* s5, const char* s6, const char* s7, const char* s8, int32_t* err);

/* 0x6F: s1;i1;<image>; where <image> is the EAN-13 symbol of s2, the first 12 digits,
 * with its check digit and light margins, 128 modules as 32 upper-case hex digits.
 * Error word ECR_ERR_BAD_EAN13, nothing sent and LastResult returned (null before the
 * first command) when s2 is null or not exactly 12 decimal digits. */
ECR_API CmdResult* ECR_CALL PrintEAN13Code(const char* s1, int32_t i1, const char* s2, int32_t* err);
/* ---- end of the generated part */

/* Stores i1 for the driver's message number; nothing reads it. Returns i1. */
ECR_API int32_t ECR_CALL SetMessageNum(int32_t i1);
/* Stores i1 (0 to 3) as the number of decimals: returns 0; else -1 and keeps the old
 * value. Nothing reads it: each template fixes its own decimals. */
ECR_API int32_t ECR_CALL SetDecimals(int32_t i1);
/* -- end of command entry points -- */

#ifdef __cplusplus
}
#endif

#endif /* ECRLINK_ECRLINK_H */
