/*
 * Keeps one process-wide error record (module, routine, message, external error code and its
 * reporter) that routines fill through the Set calls before they return a status code.
 * ReportVeskStatus writes the stored texts, plus the reporter's wording for ExternalErrorReport,
 * through the diagnostic channel. It then resets the record and passes the status on to
 * ReportInputStatus, which prints the status line and may end the program. The record is reset on
 * first use, so callers need no init call of their own.
 */
#include "VeskError.h"

#include "datafile/kytio.h"
#include "text/diag.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <new>

VeskErrBlk VeskErrorBlock;

namespace {

constexpr const char *version_text = "VeskError V1.55 Marvane 2015-10-03";

// Stays false until the first VeskError_init; ReportInputStatus is the only entry point that skips
// the check.
bool block_initialised = false;

// Messages of the status codes 0 .. NoAccumulator, indexed by code.
constexpr std::array<const char *, NoAccumulator + 1> status_messages = {
    "Success: Normal successful operation",
    "Abort: Input aborted",
    "SkipInput: Input skipped",
    "ScanError: Input conversion error",
    "ScanEmpty: Unexpected end of argument list",
    "NoDefault: No default possible",
    "NoOption: Unknown option",
    "NoFloatNumber: This is not a float number",
    "NoIntegerNumber: This is not an integer number",
    "InvalidOrientation: Invalid orientation",
    "BadParenthesis: Wrong number of parentheses",
    "DivByZero: Division by zero",
    "NoFlag: No flag (true|false|yes|no)",
    "CommaExpected",
    "FloatingPointError",
    "DomainError",
    "IntegerOverflow",
    "UnknownFloatFunction",
    "UnknownIntegerFunction",
    "WrongImageNumber",
    "NotEnoughBlocks",
    "NotEnoughMemoryAvailable",
    "FileNotFound",
    "ImageProtected",
    "FileProtected",
    "FileOpeningError",
    "FileAlreadyOpen",
    "FileMustBeOpen",
    "HeaderNotInitialized",
    "FilePositioningError",
    "FileReadError",
    "FileClosingError",
    "KeywordMissing",
    "UnknownDataType",
    "UnsupportedDataType",
    "UnknownUnit",
    "SizeMismatch",
    "FileWriteError",
    "OutOfRange",
    "TypeConversionFailed",
    "StoppedAfterHelp",
    "CannotFindHeader",
    "FileNameError",
    "NotWaxsProjection",
    "NotNormalReference",
    "NotVeskReference",
    "ReferenceNotSupported",
    "ExpressionWriteError",
    "NoVariable",
    "VariableError",
    "ProgramError",
    "NoInstruction",
    "NoAccumulator",
};

const char *status_message(int status) {
  // The range check guards the index; a code outside 0..NoAccumulator and not one of the two named
  // codes gets "...".
  if (status >= Success && status <= NoAccumulator) return status_messages[status];
  if (status == ExternalErrorReport) return "ExternalErrorReport";
  if (status == Failed) return "Failed: Routine failed";
  return "...";
}

void ensure_initialised() {
  if (!block_initialised) VeskError_init();
}

// Appends a stored text with its label and a line end, and releases it.
void take(std::string &report, const char *label, std::optional<std::string> &text) {
  if (!text) return;
  report += label + *text + "\n";
  // Releasing the text keeps a later report from repeating it.
  text.reset();
}

// A stopped run after its help is no fault.
DiagSeverity severity_of(int status) {
  return status == StoppedAfterHelp ? DiagSeverity::Info : DiagSeverity::Error;
}

} // namespace

void VeskError_init() {
  VeskErrorBlock = VeskErrBlk{};
  block_initialised = true;
}

std::optional<std::string> VeskError_newstr(const char *string) {
  if (!string) return std::nullopt;
  try {
    // A failed copy gives no text rather than an exception, so a memory shortage only drops that
    // line of the report.
    return std::string(string);
  } catch (const std::bad_alloc &) {
    return std::nullopt;
  }
}

const char *VeskErrorVersion() {
  return version_text;
}

void SetVeskError(const char *ModuleName, const char *RoutineName, const char *Message) {
  ensure_initialised();
  VeskErrorBlock.ModuleName = VeskError_newstr(ModuleName);
  VeskErrorBlock.RoutineName = VeskError_newstr(RoutineName);
  SetVeskErrorMessage(Message);
  // A new error clears any earlier external code and reporter, so SetVeskErrorExternal must come
  // after SetVeskError to take effect.
  SetVeskErrorExternal(0, nullptr);
}

void SetVeskErrorMessage(const char *Message) {
  ensure_initialised();
  VeskErrorBlock.Message = VeskError_newstr(Message);
}

void SetVeskErrorExternal(int ExternalError, VeskErrorReporter ReportError) {
  ensure_initialised();
  VeskErrorBlock.ExternalError = ExternalError;
  VeskErrorBlock.ReportError = ReportError;
}

int ReportVeskStatus(int Status, int ExitFlag) {
  ensure_initialised();
  // Success prints nothing and leaves the stored texts in place for a later report.
  if (Status == Success) return Success;

  // What the program printed comes first when both streams go to one place.
  std::fflush(stdout);
  std::string report = "\n";
  // After help only the status line is wanted; the untaken texts are still cleared by the reset
  // below.
  if (Status != StoppedAfterHelp) {
    take(report, "MODULE   : ", VeskErrorBlock.ModuleName);
    take(report, "ROUTINE  : ", VeskErrorBlock.RoutineName);
    take(report, "", VeskErrorBlock.Message);
  }
  if (Status == ExternalErrorReport) {
    // Without a stored reporter the data-file library words the external code.
    VeskErrorReporter reporter =
        VeskErrorBlock.ReportError ? VeskErrorBlock.ReportError : kyt_report_data_error;
    try {
      report += reporter(VeskErrorBlock.ExternalError) + "\n";
    } catch (...) {
      // Reporting never fails: a reporter that cannot word its error is skipped.
    }
  }
  diag_write(severity_of(Status), report.c_str());
  // The next error starts from an empty record.
  VeskError_init();
  return ReportInputStatus(Status, ExitFlag);
}

int ReportInputStatus(int Status, int ExitFlag) {
  std::fflush(stdout);
  diag_printf(severity_of(Status), "Status = %d -- %s\n", Status, status_message(Status));
  // The status becomes the exit code; Success never exits.
  if (ExitFlag && Status != Success) std::exit(Status);
  return Status;
}
