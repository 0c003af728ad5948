{ ecrlink: driver for a fiscal cash register on a serial line.

  Every export of the library, for Delphi and Free Pascal. On Windows the exports use
  stdcall (the called function removes its arguments), except CloseFPport, which is
  cdecl; elsewhere all of them are cdecl.

  Every call blocks until its exchange with the register ends; calls must be
  serialised by the caller. Each command call returns the address of the library's one
  TCmdResult: it stays valid while the library is loaded, but the next exchange
  overwrites it. Never free it. Texts cross unchanged, one byte a character; the
  description texts are Russian in Windows-1251. }
unit ecrlink;

{$IFDEF FPC}
  {$MODE DELPHI}
{$ENDIF}

interface

const
{$IFDEF MSWINDOWS}
  EcrLibrary = 'ecrlink.dll';
{$ELSE}
  {$IFDEF FPC}
  EcrLibrary = 'ecrlink';  { linked as -lecrlink: libecrlink.so }
  {$ELSE}
  EcrLibrary = 'libecrlink.so';
  {$ENDIF}
{$ENDIF}

type
  PEcrInt32 = ^Int32;

  { The result record: packed, 134 bytes with 32-bit pointers, 226 with 64-bit ones.

      offset (32-bit / 64-bit)  field
        0 /   0  FieldCount   entries of Fields that hold fields of the last answer
        4 /   4  Command      command code of the last accepted exchange
        8 /   8  Reserved     always 0
       12 /  12  Status       status flag word (ECR_* flags below)
       16 /  16  Description  description text of the command (CmdDescription)
       20 /  24  Request      the data sent by the last accepted exchange
       24 /  32  Answer       the answer data as received, at most 128 characters
       28 /  40  Prefix       the answer's prefix, at most 19 characters
       48 /  60  Fields       the answer's fields, split at ';'
      128 / 220  StatusBytes  the six status bytes, bit 7 cleared }
  TCmdResult = packed record
    FieldCount: Int32;
    Command: Int32;
    Reserved: Int32;
    Status: UInt32;
    Description: PAnsiChar;
    Request: PAnsiChar;
    Answer: PAnsiChar;
    Prefix: array[0..19] of AnsiChar;
    Fields: array[0..19] of PAnsiChar;
    StatusBytes: array[0..5] of Byte;
  end;
  PCmdResult = ^TCmdResult;

const
  { Link flags: how the exchange ended. At most one is set, and never beside a device flag. }
  ECR_CHECKSUM_ERROR = $01000000; { an answer came, but its checksum is wrong }
  ECR_NAK_RECEIVED   = $02000000; { the register answered NAK }
  ECR_NO_ANSWER      = $04000000; { no answer ended before the wait gave up }
  ECR_LINK_FLAGS     = $07000000;

  { Device flags: bits 0 to 5 of the status bytes, named ECR_S<byte>_B<bit>. }
  ECR_S0_B0 = $00000001;
  ECR_S0_B1 = $00000002;
  ECR_S0_B2 = $00000004;
  ECR_S0_B4 = $00000008;
  ECR_S0_B5 = $08000000;
  ECR_S1_B0 = $00000010;
  ECR_S1_B1 = $00000020;
  ECR_S1_B2 = $00000040;
  ECR_S1_B3 = $00000080;
  ECR_S1_B4 = $00000100;
  ECR_S1_B5 = $00001000;
  ECR_S2_B0 = $00000200;
  ECR_S2_B3 = $00000400;
  ECR_S2_B5 = $00000800;
  ECR_S4_B0 = $00010000;
  ECR_S4_B2 = $00002000;
  ECR_S4_B3 = $00100000;
  ECR_S4_B4 = $00020000;
  ECR_S4_B5 = $10000000;
  ECR_S5_B0 = $00040000;
  ECR_S5_B1 = $00200000;
  ECR_S5_B2 = $00080000;
  ECR_S5_B3 = $00400000;
  ECR_S5_B4 = $00800000;
  ECR_S5_B5 = $00004000;
  ECR_DEVICE_FLAGS = $18FF7FFF;

  { Error words, written through the last parameter (err) of every command call. }
  ECR_OK                = 0;
  ECR_ERR_BAD_EAN13     = -100; { PrintEAN13Code: not 12 decimal digits; nothing sent }
  ECR_ERR_DATA_TOO_LONG = -101; { the command data does not fit one frame; nothing sent }
  ECR_ERR_NOT_FINITE    = -102; { an amount is infinite or NaN; nothing sent }
  ECR_ERR_CONTROL_BYTE  = -103; { the command data holds a line control byte; nothing sent }

{ The port: InitFPport returns the port's handle, or -1 when it cannot be opened;
  CloseFPport returns non-zero when it closed the port.
  Exchanges: SendCmdAll sends any command code with ';'-terminated data; SendLast and
  SendLastEx repeat the last command, with the same sequence value when NewSeq is 0.
  CmdDescription returns the Windows-1251 description of a command code.
  Command calls: the comment above each gives its code and its data, where s1 is a
  text, i1 a signed decimal (i1:X2 upper-case hex, i1:02 zero-padded) and x1:.2 an
  amount with 2 decimals. Each writes ECR_OK or an error word through err. }
function InitFPport(portName: PAnsiChar; baudRate: Int32): Int32;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'InitFPport';
function CloseFPport: Int32;
  cdecl; external EcrLibrary name 'CloseFPport';
function SendCmdAll(code: Int32; data: PAnsiChar): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'SendCmdAll';
function SendLast(NewSeq: Int32): Int32;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'SendLast';
function SendLastEx(NewSeq: Int32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'SendLastEx';
function CmdDescription(code: Int32): PAnsiChar;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'CmdDescription';
{ ---- generated from commands/command_list.h by make generated: edit the list, not these lines }
{ $20: s1;s2;s3; }
function SetDateTime(s1, s2, s3: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'SetDateTime';
{ $21: s1; }
function GetDateTime(s1: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'GetDateTime';
{ $22: s1;i1;s2;i2; }
function SetHeaderFooter(s1: PAnsiChar; i1: Int32; s2: PAnsiChar; i2: Int32; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'SetHeaderFooter';
{ $23: s1;i1; }
function GetHeaderFooter(s1: PAnsiChar; i1: Int32; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'GetHeaderFooter';
{ $24: s1;i1;s2;i2;i3;i4:X2;s3; }
function ProgrammingArticle(s1: PAnsiChar; i1: Int32; s2: PAnsiChar; i2, i3, i4: Int32; s3: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'ProgrammingArticle';
{ $24: s1;i1;s2;i2;i3;i4:X2;s3; }
function AddArticul(s1: PAnsiChar; i1: Int32; s2: PAnsiChar; i2, i3, i4: Int32; s3: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'AddArticul';
{ $25: s1;i1; }
function GetArticulIndex(s1: PAnsiChar; i1: Int32; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'GetArticulIndex';
{ $26: s1;i1; }
function GetArticulDataByIndex(s1: PAnsiChar; i1: Int32; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'GetArticulDataByIndex';
{ $27: s1;i1;i2;i3:X4;i4:X2;i5:X2;i6:X2;i7:02; }
function SetRegistratorParams(s1: PAnsiChar; i1, i2, i3, i4, i5, i6, i7: Int32; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'SetRegistratorParams';
{ $28: s1; }
function GetRegistratorParams(s1: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'GetRegistratorParams';
{ $29: s1;i1;s2; }
function SetUserLogo(s1: PAnsiChar; i1: Int32; s2: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'SetUserLogo';
{ $2B: s1;s2;s3;s4; }
function SetModePsw(s1, s2, s3, s4: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'SetModePsw';
{ $2D: s1;i1;i2:X2;s2; }
function SetPaymentParams(s1: PAnsiChar; i1, i2: Int32; s2: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'SetPaymentParams';
{ $2E: s1;i1; }
function GetPaymentParams(s1: PAnsiChar; i1: Int32; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'GetPaymentParams';
{ $2F: s1;i1;s2;s3; }
function SetOperatorParams(s1: PAnsiChar; i1: Int32; s2, s3: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'SetOperatorParams';
{ $30: s1;i1; }
function GetOperatorParams(s1: PAnsiChar; i1: Int32; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'GetOperatorParams';
{ $31: s1;i1;i2; }
function ProgramLogoSize(s1: PAnsiChar; i1, i2: Int32; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'ProgramLogoSize';
{ $32: s1;i1;s2; }
function ProgrammingDepartment(s1: PAnsiChar; i1: Int32; s2: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'ProgrammingDepartment';
{ $33: s1;i1; }
function GetDepartmentName(s1: PAnsiChar; i1: Int32; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'GetDepartmentName';
{ $40: s1;s2;s3; }
function Fiscalize(s1, s2, s3: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'Fiscalize';
{ $41: s1;s2; }
function SetSerialNumber(s1, s2: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'SetSerialNumber';
{ $42: s1; }
function GetSerialNumber(s1: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'GetSerialNumber';
{ $43: s1;s2; }
function SetFiscalNumber(s1, s2: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'SetFiscalNumber';
{ $44: s1; }
function GetFiscalNumber(s1: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'GetFiscalNumber';
{ $45: s1;s2;s3; }
function SetTaxIdNumber(s1, s2, s3: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'SetTaxIdNumber';
{ $46: s1; }
function GetTaxIdNumber(s1: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'GetTaxIdNumber';
{ $47: s1;i1;i2:X2;s2;s3;-1; }
function SetTaxes(s1: PAnsiChar; i1, i2: Int32; s2, s3: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'SetTaxes';
{ $48: s1;i1; }
function GetTaxes(s1: PAnsiChar; i1: Int32; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'GetTaxes';
{ $4C: s1; }
function ReadID_DEV(s1: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'ReadID_DEV';
{ $51: s1;i1; }
function ChangeProt(s1: PAnsiChar; i1: Int32; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'ChangeProt';
{ $60: s1; }
function OpenNonFiscalReceipt(s1: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'OpenNonFiscalReceipt';
{ $60: s1; }
function OpenServiceReceipt(s1: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'OpenServiceReceipt';
{ $61: s1;s2; }
function PrintText(s1, s2: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'PrintText';
{ $61: s1;s2; }
function PrintFiscalText(s1, s2: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'PrintFiscalText';
{ $63: s1;i1;i2;i3; }
function OpenFiscalReceipt(s1: PAnsiChar; i1, i2, i3: Int32; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'OpenFiscalReceipt';
{ $64: s1;i1;s2;s3; }
function SellItem(s1: PAnsiChar; i1: Int32; s2, s3: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'SellItem';
{ $64: s1;i1;x2:.3;x1:.2; }
function SaleArticle(s1: PAnsiChar; i1: Int32; x1, x2: Double; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'SaleArticle';
{ $65: s1;0; }
function CloseNonFiscalReceipt(s1: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'CloseNonFiscalReceipt';
{ $65: s1;i1; }
function CloseFiscalReceipt(s1: PAnsiChar; i1: Int32; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'CloseFiscalReceipt';
{ $65: s1;0; }
function CloseServiceReceipt(s1: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'CloseServiceReceipt';
{ $67: s1;i1;x1:.2; }
function Total(s1: PAnsiChar; i1: Int32; x1: Double; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'Total';
{ $68: s1;x1:.2; }
function PercentDiscountArt(s1: PAnsiChar; x1: Double; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'PercentDiscountArt';
{ $69: s1;x1:.2; }
function AbsDiscountArt(s1: PAnsiChar; x1: Double; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'AbsDiscountArt';
{ $6B: s1;i1; }
function OperationCancel(s1: PAnsiChar; i1: Int32; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'OperationCancel';
{ $6D: s1;1; when i1 is not 0, else s1;0; }
function PrintTotal(s1: PAnsiChar; i1: Int32; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'PrintTotal';
{ $6E: s1;i1;x1:.2; }
function ServiceInputOutput(s1: PAnsiChar; i1: Int32; x1: Double; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'ServiceInputOutput';
{ $70: s1;i1; }
function SelectDepartment(s1: PAnsiChar; i1: Int32; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'SelectDepartment';
{ $73: s1;x1:.2; }
function PercentDiscountSum(s1: PAnsiChar; x1: Double; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'PercentDiscountSum';
{ $74: s1;x1:.2; }
function AbsDiscountSum(s1: PAnsiChar; x1: Double; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'AbsDiscountSum';
{ $75: s1;x1:.2;i1; }
function PercentDiscountTax(s1: PAnsiChar; x1: Double; i1: Int32; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'PercentDiscountTax';
{ $76: s1;x1:.2;i1; }
function AbsDiscountTax(s1: PAnsiChar; x1: Double; i1: Int32; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'AbsDiscountTax';
{ $80: s1; }
function GetDeviceInfo(s1: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'GetDeviceInfo';
{ $80: s1; }
function GetDiagnosticInfo(s1: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'GetDiagnosticInfo';
{ $81: s1;i1;i2;s2; }
function DisplayText(s1, s2: PAnsiChar; i1, i2: Int32; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'DisplayText';
{ $82: s1;i1; }
function DoSound(s1: PAnsiChar; i1: Int32; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'DoSound';
{ $83: s1; }
function OpenDrawer(s1: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'OpenDrawer';
{ $84: s1;i1; }
function DoInternalTest(s1: PAnsiChar; i1: Int32; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'DoInternalTest';
{ $85: s1;i1; }
function SkipLines(s1: PAnsiChar; i1: Int32; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'SkipLines';
{ $86: s1; }
function CutReceipt(s1: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'CutReceipt';
{ $87: s1;i1:X2;i2:X2; }
function SendImpulse(s1: PAnsiChar; i1, i2: Int32; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'SendImpulse';
{ $A0: s1; }
function GetResStatInfo(s1: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'GetResStatInfo';
{ $A1: s1;i1; }
function FiscalClosure(s1: PAnsiChar; i1: Int32; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'FiscalClosure';
{ $A1: s1;i1; }
function DoZXReport(s1: PAnsiChar; i1: Int32; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'DoZXReport';
{ $A2: s1;s2;s3;i1; }
function PrintPeriodReportByDate(s1, s2, s3: PAnsiChar; i1: Int32; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'PrintPeriodReportByDate';
{ $A3: s1;i1;i2;i3; }
function PrintPeriodReportByNum(s1: PAnsiChar; i1, i2, i3: Int32; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'PrintPeriodReportByNum';
{ $A4: s1;i1;i2; }
function PrintSellProductsReport(s1: PAnsiChar; i1, i2: Int32; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'PrintSellProductsReport';
{ $A4: s1;i1;i2; }
function ArticulsReport(s1: PAnsiChar; i1, i2: Int32; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'ArticulsReport';
{ $A5: s1;i1;i2; }
function MakeCopyByNum(s1: PAnsiChar; i1, i2: Int32; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'MakeCopyByNum';
{ $A6: s1;i1;i2; }
function DepartmentReport(s1: PAnsiChar; i1, i2: Int32; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'DepartmentReport';
{ $A7: s1; }
function ReadParamAZReport(s1: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'ReadParamAZReport';
{ $A8: s1;s2;i1; }
function SetParamAZReport(s1, s2: PAnsiChar; i1: Int32; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'SetParamAZReport';
{ $B0: s1; }
function CashAcceptorReset(s1: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'CashAcceptorReset';
{ $B1: s1; }
function GetCashAcceptorStatus(s1: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'GetCashAcceptorStatus';
{ $B2: s1; }
function PollCashAcceptor(s1: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'PollCashAcceptor';
{ $B3: s1;s2;s3; }
function EnableBillTypes(s1, s2, s3: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'EnableBillTypes';
{ $B4: s1; }
function AcceptCash(s1: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'AcceptCash';
{ $B5: s1; }
function ReturnCash(s1: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'ReturnCash';
{ $B6: s1; }
function GetCashAcceptorIdentification(s1: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'GetCashAcceptorIdentification';
{ $B7: s1; }
function HoldCash(s1: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'HoldCash';
{ $B8: s1; }
function GetBillTable(s1: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'GetBillTable';
{ $BA: s1; }
function GetBalance(s1: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'GetBalance';
{ $BB: s1; }
function GetInfoStatus(s1: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'GetInfoStatus';
{ $BC: s1;x1:.2;i1; }
function EnableAcceptMoney(s1: PAnsiChar; x1: Double; i1: Int32; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'EnableAcceptMoney';
{ $E0: s1;i1;i2;i3; }
function DayTaxSumsInfo(s1: PAnsiChar; i1, i2, i3: Int32; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'DayTaxSumsInfo';
{ $E1: s1;i1;i2; }
function SumsByTypePaymentInfo(s1: PAnsiChar; i1, i2: Int32; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'SumsByTypePaymentInfo';
{ $E2: s1;i1; }
function GetDayCount(s1: PAnsiChar; i1: Int32; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'GetDayCount';
{ $E6: s1;i1:X2; }
function SellBaseZero(s1: PAnsiChar; i1: Int32; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'SellBaseZero';
{ $EA: s1;i1; }
function ReportModemStat(s1: PAnsiChar; i1: Int32; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'ReportModemStat';
{ $F3: s1; }
function ReBootECR(s1: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'ReBootECR';
{ $FA: s1; }
function ReadNetParams(s1: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'ReadNetParams';
{ $FB: s1;i1;s2;s3;s4;s5;s6;s7;s8; }
function SetNetParams(s1: PAnsiChar; i1: Int32; s2, s3, s4, s5, s6, s7, s8: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'SetNetParams';
{ $6F: s1;i1;<the EAN-13 image of s2, 32 hex digits>; }
function PrintEAN13Code(s1: PAnsiChar; i1: Int32; s2: PAnsiChar; err: PEcrInt32): PCmdResult;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'PrintEAN13Code';
{ ---- end of the generated part }
function SetMessageNum(i1: Int32): Int32;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'SetMessageNum';
function SetDecimals(i1: Int32): Int32;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external EcrLibrary name 'SetDecimals';

implementation

end.
