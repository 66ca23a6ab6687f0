#include "VeskProgram.h"

#include "VeskError.h"
#include "VeskInput.h"
#include "VeskOption.h"
#include "VeskOptionHelp.h"
#include "VeskParameter.h"
#include "VeskRoutine.h"

#include <cassert>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace {

// An echo line taken apart: the text printed before the value, and the
// value, an element of an image option of a block or a program option.
struct EchoLine {
  std::string_view text;
  int blkno = 0;
  const ImageOptionEntry *entry = nullptr;
  int element = 1;
  const char *option = nullptr;
};

// An element of an image option.
struct ImageValue {
  const ImageOptionEntry *entry;
  int element;
};

// The image option whose code `rest` is, alone or, for a vector, followed by
// the digit of an element; none for any other text.
std::optional<ImageValue> image_value(const char *rest) {
  for (int opt_no = NOpenMode; opt_no < NImgEnd; ++opt_no) {
    const ImageOptionEntry *entry = image_option_entry(opt_no);
    const std::size_t length = std::strlen(entry->code);
    if (std::strncmp(rest, entry->code, length) != 0) continue;
    const char *tail = rest + length;
    const int count = std::visit([](const auto &values) { return values.count; }, entry->field);
    if (*tail == '\0') return ImageValue{entry, 1};
    if (count > 1 && tail[0] >= '1' && tail[1] == '\0' && tail[0] - '0' <= count)
      return ImageValue{entry, tail[0] - '0'};
  }
  return std::nullopt;
}

// line: text ": " code; code: ("o" | "i" digit) image-code [element] |
// program-option. None when the code names no value of the program.
std::optional<EchoLine> parse_echo_line(const char *line, CmdBlk *pcb) {
  const std::string_view all(line);
  const std::size_t colon = all.rfind(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view text = all.substr(0, colon + 2);
  const char *code = line + colon + 2;
  if (IsOutputOption(code) || IsInputOption(code)) {
    const bool output = code[0] == 'o';
    const int blkno = output ? 0 : code[1] - '0';
    const std::optional<ImageValue> value = image_value(code + (output ? 1 : 2));
    if (!value || (!output && blkno == 0) || blkno >= pcb->ImgBlkLen) return std::nullopt;
    return EchoLine{text, blkno, value->entry, value->element, nullptr};
  }
  if (*code == '\0' || option_type(code, pcb) != IO_tpflexp) return std::nullopt;
  return EchoLine{text, 0, nullptr, 1, code};
}

// The line of a value that is set: numbers as integers, texts as given.
void print_value(const EchoLine &line, const IO_long &value) {
  if (value.I)
    std::printf("%.*s%d\n", static_cast<int>(line.text.size()), line.text.data(),
                static_cast<int>(value.V));
}
template <typename Text> void print_value(const EchoLine &line, const Text &value) {
  if (value.I)
    std::printf("%.*s%s\n", static_cast<int>(line.text.size()), line.text.data(), value.V);
}

// One echo line of a program option; a lookup that fails shows nothing and
// leaves its status.
void echo_option(CmdBlk *pcb, const EchoLine &line, int *pstatus) {
  const auto *value =
      static_cast<const IO_flexp *>(option_parameter_search(line.option, pcb, pstatus));
  if (value) print_value(line, *value);
}

// The echo of the given parameters: the program's lines in its order, each
// only when set, framed by empty lines.
void echo(CmdBlk *pcb, ImgBlk ib[], const std::vector<EchoLine> &lines, int *pstatus) {
  std::printf("\n");
  for (const EchoLine &line : lines) {
    if (line.option)
      echo_option(pcb, line, pstatus);
    else
      std::visit(
          [&](const auto &values) {
            print_value(line, values.values(ib[line.blkno])[line.element - 1]);
          },
          line.entry->field);
  }
  std::printf("\n");
}

// The dialogue of a program: usage line when no argument follows the
// program name, banner, the files and ranges of every block, a check that
// the reference systems apply to the first input, the program's questions
// and the echo. Any failing step ends it with its status.
void user_io(const VeskProgram &program, const std::vector<EchoLine> &lines, CmdBlk *pcb,
             ImgBlk ib[], int *pstatus) {
  char progfn[IO_len];
  RightFR(pcb->argv[0], "/", progfn, IO_len);

  if (pcb->argc <= 1) std::printf("Usage: %s %s\n", progfn, pcb->MainHelp);
  std::printf("\n");
  std::printf("   %s %s\n", progfn, pcb->MainVersion);
  std::printf("\n");

  // The file dialogue works on header blocks of its own; the reference
  // systems must be usable on the first input's header.
  {
    std::unique_ptr<ImgHeadBlk[]> ihb = vesk_new_all_images(program.blocks);
    if (!ihb) {
      *pstatus = NotEnoughMemoryAvailable;
      return;
    }
    ArgvFilenames(pcb, ib, ihb.get(), 0, program.blocks - 1, pstatus);
    float Off_1, Off_2, Ps_1, Ps_2;
    if (*pstatus == Success)
      GetReference(pcb->RSys.V, 1, ihb.get(), &Off_1, &Off_2, &Ps_1, &Ps_2, pstatus);
    if (*pstatus == Success)
      GetReference(pcb->USys.V, 1, ihb.get(), &Off_1, &Off_2, &Ps_1, &Ps_2, pstatus);
    for (int b = 0; b < program.blocks; ++b)
      free_image_memory(&ihb[b]);
    if (*pstatus != Success) return;
  }

  if (program.dialogue) {
    program.dialogue(pcb, ib, pstatus);
    if (*pstatus != Success) return;
  }

  echo(pcb, ib, lines, pstatus);

  if (pcb->TestBit) {
    PrintBlocks(pcb, ib);
    std::printf("\n");
  }
}

} // namespace

int RunVeskProgram(const VeskProgram &program, char *argv[]) {
  assert(program.blocks >= 2 && program.function);
  CmdBlk cb;
  std::vector<ImgBlk> ib(static_cast<std::size_t>(program.blocks));
  int status = Success;
  int arg_no = 0;

  InitOptions(program.help, program.version, nullptr, 1, &cb, ib.data(), program.blocks);
  for (const VeskProgramOption &option : program.options)
    option_define(option.ptyp, option.name, option.defval, &cb);

  // The echo is checked before anything runs: a line that shows nothing
  // is a fault of the program.
  std::vector<EchoLine> lines;
  for (const char *line : program.echo) {
    std::optional<EchoLine> parsed = parse_echo_line(line, &cb);
    if (!parsed) {
      std::fprintf(stderr, "ERROR: Echo line names no value of the program: \"%s\"\n", line);
      return -1;
    }
    lines.push_back(*parsed);
  }

  if (LongOption(argv, &cb)) return 0;
  ReadOptions(argv, &arg_no, &cb, ib.data(), &status);
  if (status == Success) {
    argv_start(&cb, 1);
    user_io(program, lines, &cb, ib.data(), &status);
    argv_end(&cb);
    if (status == Success)
      ImageLoop(&cb, ib.data(), program.function, nullptr, nullptr, 1, &status);
  }
  return ReportVeskStatus(status, 0);
}

void StartCalculation(const CmdBlk *pcb, ImgHeadBlk ihb[], int blocks, int *pstatus) {
  *pstatus = Success;
  const int imax = pcb->ImgBlkLen;
  std::printf("\n Calculating ihb[0,% d] = Function(", static_cast<int>(ihb[0].ImNum));
  for (int i = 1; i < imax; ++i)
    std::printf("ihb[% d,% d] ", i, static_cast<int>(ihb[i].ImNum));
  std::printf(")\n\n");
  if (pcb->TestBit)
    for (int i = 1; i < imax; ++i)
      PrintImageHeaderBlock(&ihb[i]);

  if (imax != blocks) {
    std::printf("%d images found, %d input and 1 output image required\n", imax, blocks - 1);
    *pstatus = Failed;
  }
}

void StepReference(CmdBlk *pcb, ImgHeadBlk ihb[], float Off_1[], float Off_2[], float Ps_1[],
                   float Ps_2[], int *pstatus) {
  const int last = pcb->ImgBlkLen - 1;
  GetReferenceParameters(pcb, ihb, 0, last, Off_1, Off_2, Ps_1, Ps_2, pstatus);
  if (*pstatus != Success) return;
  UpdateImageParameters(pcb, ihb, 1, last, Off_1, Off_2, Ps_1, Ps_2, pstatus);
}

void argv_option(CmdBlk *pcb, const char *prompt, const char *option, int *pstatus) {
  auto *value = static_cast<IO_flexp *>(option_parameter_search(option, pcb, pstatus));
  if (*pstatus != Success) return;
  if (option_type(option, pcb) != IO_tpflexp) {
    *pstatus = OutOfRange;
    return;
  }
  // The current text is copied first: the answer replaces it.
  char current[IO_len];
  argv_flexp(pcb, prompt, value, CopyLine(value->V, current, IO_len, 0), pstatus);
}
