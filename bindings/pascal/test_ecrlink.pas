{ Checks the ecrlink unit against the built library: the record's layout, a
  description text, and one exchange with the virtual register whose port is the
  first argument. Prints every failure; the exit code is the number of failures. }
program test_ecrlink;

{$IFDEF FPC}
  {$MODE DELPHI}
{$ENDIF}
{$IFDEF MSWINDOWS}
  {$APPTYPE CONSOLE}
{$ENDIF}

uses
  ecrlink;

{$IFNDEF FPC}
type
  PtrUInt = NativeUInt;
{$ENDIF}

const
  { Taking every export's address makes the linker resolve each name. }
  AllExports: array[0..99] of Pointer = (
    @InitFPport, @CloseFPport, @SendCmdAll, @SendLast, @SendLastEx, @CmdDescription,
    @SetDateTime, @GetDateTime, @SetHeaderFooter, @GetHeaderFooter, @ProgrammingArticle,
    @AddArticul, @GetArticulIndex, @GetArticulDataByIndex, @SetRegistratorParams,
    @GetRegistratorParams, @SetUserLogo, @SetModePsw, @SetPaymentParams, @GetPaymentParams,
    @SetOperatorParams, @GetOperatorParams, @ProgramLogoSize, @ProgrammingDepartment,
    @GetDepartmentName, @Fiscalize, @SetSerialNumber, @GetSerialNumber, @SetFiscalNumber,
    @GetFiscalNumber, @SetTaxIdNumber, @GetTaxIdNumber, @SetTaxes, @GetTaxes, @ReadID_DEV,
    @ChangeProt, @OpenNonFiscalReceipt, @OpenServiceReceipt, @PrintText, @PrintFiscalText,
    @OpenFiscalReceipt, @SellItem, @SaleArticle, @CloseNonFiscalReceipt,
    @CloseFiscalReceipt, @CloseServiceReceipt, @Total, @PercentDiscountArt,
    @AbsDiscountArt, @OperationCancel, @PrintTotal, @ServiceInputOutput, @SelectDepartment,
    @PercentDiscountSum, @AbsDiscountSum, @PercentDiscountTax, @AbsDiscountTax,
    @GetDeviceInfo, @GetDiagnosticInfo, @DisplayText, @DoSound, @OpenDrawer,
    @DoInternalTest, @SkipLines, @CutReceipt, @SendImpulse, @GetResStatInfo,
    @FiscalClosure, @DoZXReport, @PrintPeriodReportByDate, @PrintPeriodReportByNum,
    @PrintSellProductsReport, @ArticulsReport, @MakeCopyByNum, @DepartmentReport,
    @ReadParamAZReport, @SetParamAZReport, @CashAcceptorReset, @GetCashAcceptorStatus,
    @PollCashAcceptor, @EnableBillTypes, @AcceptCash, @ReturnCash,
    @GetCashAcceptorIdentification, @HoldCash, @GetBillTable, @GetBalance, @GetInfoStatus,
    @EnableAcceptMoney, @DayTaxSumsInfo, @SumsByTypePaymentInfo, @GetDayCount,
    @SellBaseZero, @ReportModemStat, @ReBootECR, @ReadNetParams, @SetNetParams,
    @PrintEAN13Code, @SetMessageNum, @SetDecimals
  );

  { "Команда 20h: Установка даты и времени" in Windows-1251 }
  SetDateTimeText: AnsiString =
    #$CA#$EE#$EC#$E0#$ED#$E4#$E0' 20h: '#$D3#$F1#$F2#$E0#$ED#$EE#$E2#$EA#$E0' '
    + #$E4#$E0#$F2#$FB' '#$E8' '#$E2#$F0#$E5#$EC#$E5#$ED#$E8;
  { "Неверная команда", the text of a code without a description }
  FallbackText: AnsiString =
    #$CD#$E5#$E2#$E5#$F0#$ED#$E0#$FF' '#$EA#$EE#$EC#$E0#$ED#$E4#$E0;

var
  Failures: Integer = 0;

procedure Check(Ok: Boolean; const What: string);
begin
  if not Ok then
  begin
    WriteLn('FAILED: ', What);
    Inc(Failures);
  end;
end;

procedure CheckInt(Actual, Expected: Int64; const What: string);
begin
  if Actual <> Expected then
  begin
    WriteLn('FAILED: ', What, ': ', Actual, ', expected ', Expected);
    Inc(Failures);
  end;
end;

function Text(P: PAnsiChar): AnsiString;
begin
  if P = nil then Result := '' else Result := AnsiString(P);
end;

procedure CheckLayout;
type
  TOffsets = record Name: string; Offset32, Offset64: Integer; end;
const
  Offsets: array[0..9] of TOffsets = (
    (Name: 'FieldCount'; Offset32: 0; Offset64: 0),
    (Name: 'Command'; Offset32: 4; Offset64: 4),
    (Name: 'Reserved'; Offset32: 8; Offset64: 8),
    (Name: 'Status'; Offset32: 12; Offset64: 12),
    (Name: 'Description'; Offset32: 16; Offset64: 16),
    (Name: 'Request'; Offset32: 20; Offset64: 24),
    (Name: 'Answer'; Offset32: 24; Offset64: 32),
    (Name: 'Prefix'; Offset32: 28; Offset64: 40),
    (Name: 'Fields'; Offset32: 48; Offset64: 60),
    (Name: 'StatusBytes'; Offset32: 128; Offset64: 220));
var
  R: TCmdResult;
  Actual: array[0..9] of PtrUInt;
  I: Integer;
  Wide: Boolean;
begin
  Actual[0] := PtrUInt(@R.FieldCount) - PtrUInt(@R);
  Actual[1] := PtrUInt(@R.Command) - PtrUInt(@R);
  Actual[2] := PtrUInt(@R.Reserved) - PtrUInt(@R);
  Actual[3] := PtrUInt(@R.Status) - PtrUInt(@R);
  Actual[4] := PtrUInt(@R.Description) - PtrUInt(@R);
  Actual[5] := PtrUInt(@R.Request) - PtrUInt(@R);
  Actual[6] := PtrUInt(@R.Answer) - PtrUInt(@R);
  Actual[7] := PtrUInt(@R.Prefix) - PtrUInt(@R);
  Actual[8] := PtrUInt(@R.Fields) - PtrUInt(@R);
  Actual[9] := PtrUInt(@R.StatusBytes) - PtrUInt(@R);
  Wide := SizeOf(Pointer) = 8;
  for I := Low(Offsets) to High(Offsets) do
    if Wide then
      CheckInt(Actual[I], Offsets[I].Offset64, 'offset of ' + Offsets[I].Name)
    else
      CheckInt(Actual[I], Offsets[I].Offset32, 'offset of ' + Offsets[I].Name);
  if Wide then
    CheckInt(SizeOf(TCmdResult), 226, 'SizeOf(TCmdResult)')
  else
    CheckInt(SizeOf(TCmdResult), 134, 'SizeOf(TCmdResult)');
end;

procedure CheckDescriptions;
begin
  Check(Text(CmdDescription($20)) = SetDateTimeText, 'CmdDescription($20) text');
  Check(Text(CmdDescription($2A)) = FallbackText, 'CmdDescription($2A) is the fallback');
  Check(CmdDescription($120) = CmdDescription($2A), 'CmdDescription($120) is the fallback');
end;

procedure CheckExchange(const Port: AnsiString);
var
  R: PCmdResult;
  Err: Int32;
begin
  Check(InitFPport(PAnsiChar(Port), 115200) <> -1, 'InitFPport(' + string(Port) + ')');
  Err := -1;
  R := GetSerialNumber('1', @Err);
  Check(R <> nil, 'GetSerialNumber returns the record');
  if R <> nil then
  begin
    CheckInt(Err, ECR_OK, 'error word');
    CheckInt(R^.Command, $42, 'Command');
    CheckInt(R^.Status and ECR_LINK_FLAGS, 0, 'link flags');
    Check(Text(R^.Request) = '1;', 'Request is "1;": ' + string(Text(R^.Request)));
    Check(AnsiString(R^.Prefix) = '1', 'Prefix is "1"');
    Check(R^.FieldCount >= 1, 'the answer has fields');
    Check((R^.FieldCount >= 1) and (Text(R^.Fields[0]) <> ''), 'the serial number');
    CheckInt(R^.StatusBytes[0] and $80, 0, 'bit 7 of status byte 0 is cleared');
  end;
  Check(SendLast(0) = 0, 'SendLast repeats');
  CheckInt(CloseFPport, 1, 'CloseFPport closes the port');
  CheckInt(CloseFPport, 0, 'CloseFPport with no port open');
end;

var
  I: Integer;
begin
  for I := Low(AllExports) to High(AllExports) do
    Check(AllExports[I] <> nil, 'export resolved');
  CheckLayout;
  CheckDescriptions;
  if ParamCount >= 1 then
    CheckExchange(AnsiString(ParamStr(1)))
  else
  begin
    WriteLn('FAILED: no port given for the exchange');
    Inc(Failures);
  end;
  if Failures = 0 then WriteLn('ok');
  Halt(Failures);
end.
