// What each fuzz target does with one input, shared by the libFuzzer
// harnesses (fuzz/fuzz_target.cpp) and the test that replays every seed and
// every past finding (tests/core/fuzz_inputs_test.cpp).
//
// Each check reads the input the way the program reads such a file. A reader
// refusing the input with its documented error is a clean outcome; any other
// exception, a sanitizer report, or a broken property (a written text that
// reads back differently) is a finding. Broken properties throw CheckFailure.
#pragma once

#include <stdexcept>
#include <string_view>

namespace varnel::fuzz {

class CheckFailure : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The strict JSON reader; an accepted value must survive the compact and the
// pretty writers (both line endings) unchanged, and writing is stable.
// Returns whether the reader accepted the input.
bool check_json(std::string_view bytes);

// The .lang reader; the table it yields, written as a .lang file and read
// again, must be the same table.
bool check_dot_lang(std::string_view bytes);

// The JSON language-table reader; the table, written as a JSON language file
// and read again, must be the same table. The .lang writer must either write
// it or refuse it with its documented error.
bool check_lang_table(std::string_view bytes);

// The lenient JSON reader: strict JSON reads the same as with the strict
// reader; anything else it takes is reported as lenient, and what it yields
// is written as strict JSON that reads back the same. The language-file
// reader with lenient reading on yields a table or its own error.
bool check_lenient(std::string_view bytes);

// The ZIP reader on the input as a file and, side by side, as bytes in
// memory: open, list, read every entry; both must agree on everything. Each
// entry read must be its declared size. Language entries are parsed, nested
// archives (one level) opened from memory and read in full. Returns whether
// everything read without error.
bool check_zip(std::string_view bytes);

// The SNBT reader of quest files; what it reads, written back, reads as the
// same values and comment lines, and writing is stable; every value written
// afresh (re-quoted, default layout) reads back the same.
bool check_snbt(std::string_view bytes);

// Quest text lines, one per input line: a line with its own texts put back
// is the same line; with changed texts it stays the same kind of line (raw
// JSON still reads as JSON) and gives the changed texts back.
bool check_quest_text(std::string_view bytes);
// A GuideME page: read, or refused as not UTF-8. Written back from its own
// title and body it is the input again; its body cut at several bounds and
// joined gives the body; a new title reads back as that title with the rest
// of the page unchanged; a page fits itself and its texts pass the format
// check against themselves.
bool check_guideme_page(std::string_view bytes);

// A Patchouli category or entry file, read leniently. Written with every
// text member replaced, as either kind, it reads back with exactly those
// texts, every other member as it was, and fits the file it was made from.
bool check_patchouli_file(std::string_view bytes);

// A KubeJS script, scanned for the names it makes (never run): the scan
// ends for any input, every name has a key and a text and the line of a
// call in the input, and scanning again gives the same. Returns whether any
// name was found.
bool check_kubejs_script(std::string_view bytes);
// The newest FancyMenu's localization files, as properties and as JSON:
// either reader gives valid UTF-8, each key once, or refuses the input
// cleanly (std::runtime_error). True when either reads it.
bool check_menu_dictionary(std::string_view bytes);

}  // namespace varnel::fuzz
