// The arithmetic shortcut: recognising a short two-operand arithmetic question and computing
// its answer, so the server can reply without running the model.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quon {

// Whether `text` reads like an arithmetic question: at most 79 bytes, a digit, an operator
// byte (+ - * / = x X), and either no ASCII letter or the word "what". Tunes sampling only.
bool looks_like_arithmetic(std::string_view text);

// The answer when the whole of `text` is one arithmetic question: two unsigned decimal
// operands around one of + - * / x X, optionally led by "what is", "what's", "calculate" or
// "compute" (any letter case, optionally after "please") and followed by "=" and one of "?",
// ".", "!". Anything else, a division by zero, "0x..." and results that do not fit 64 bits
// give none, so a phone number or a date inside a sentence is never "answered".
std::optional<std::string> arithmetic_answer(std::string_view text);

}  // namespace quon
