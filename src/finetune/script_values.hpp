#pragma once
// The test every request value passes before it is written into a training script. The script is bash, so a
// value is only accepted when bash reads it back as the same single piece of text: never a way to run another
// command, redirect output, expand variables, globs or braces, comment out the rest of a line, end the line,
// or pass an option where a value belongs. Pure functions.
//
// Kinds and what each accepts (every kind: valid UTF-8 without control characters, U+2028 or U+2029):
//   label      written inside double quotes, not as an argument (experiment name): any text with blanks and
//              non-ASCII letters, except " ' ` $ \ ; & | < > ( )
//   quoted     written inside double quotes as an argument value (model path, dataset name, run directory):
//              as label, and it must not begin with "-"
//   word       written bare as an argument value (checkpoint folder, extra arguments): ASCII letters, digits,
//              _ - . , : / + = @ % and non-ASCII letters; no blanks (Unicode spaces included); it begins with
//              "-" only when it is a negative number
//   identifier option words and interface names: ASCII letters, digits, _ . , -; not beginning with "-"
//   devices    the CUDA_VISIBLE_DEVICES list: ASCII letters, digits, _ , -
//   decimal    a decimal number without sign: 5e-5, 0.0001, 2E-4, .5
// The empty text passes unless the caller refuses it; `decimal` never accepts it.

#include <stdexcept>
#include <string>
#include <string_view>

namespace rigd::finetune {

// A request value that the training script cannot carry safely; the message names the field.
struct ScriptValueError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

enum class ValueKind { label, quoted, word, identifier, devices, decimal };

enum class Emptiness { allowed, refused };

// Throws ScriptValueError naming `field` and the offending character when `value` is not of `kind`.
void check_script_value(std::string_view field, std::string_view value, ValueKind kind,
                        Emptiness empty = Emptiness::allowed);

}  // namespace rigd::finetune
