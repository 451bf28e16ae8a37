/*
 * Builds the text of small MIL programs, each with one operation on rank-4 fp16 tensors. Every
 * public function works out its shapes, writes the operation as body lines and passes both to
 * program, which adds the header, the parameter list and the return. The parts are joined only by
 * name: the result passed to program must be the name declared in the body, and the operation must
 * use the input names. Nothing here checks that, and a mismatch still yields a string.
 */
#include "win-tarvo-server/backend/mil_emit.h"

#include <array>
#include <vector>

namespace quon::mil {

namespace {

using Shape = std::array<std::uint64_t, 4>;

// Serves for parameters and for the left side of an operation alike: {1, 8, 1, 4} with out gives
// tensor<fp16, [1, 8, 1, 4]> out.
std::string tensor_decl(const Shape& s, const std::string& name) {
  std::string t = "tensor<fp16, [";
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i != 0) t += ", ";
    t += std::to_string(s[i]);
  }
  return t + "]> " + name;
}

struct Input {
  Shape shape;
  std::string name;
};

// The header, the function's inputs, the body lines (each written as given, with its newline)
// and the return of `result`.
std::string program(const std::vector<Input>& inputs, const std::vector<std::string>& body,
                    const std::string& result) {
  // The doubled braces reach the output as written, because no formatter processes this string.
  std::string p =
      "program(1.3)\n"
      "[buildInfo = dict<string, string>({{\"coremltools-version\", \"9.0\"}})]\n"
      "{\n"
      " func main<ios18>(\n";
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    p += "  " + tensor_decl(inputs[i].shape, inputs[i].name);
    p += i + 1 < inputs.size() ? ",\n" : "\n";
  }
  p += " ) {\n";
  for (const std::string& line : body) p += line + "\n";
  p += " } -> (" + result + ");\n";
  p += "}\n";
  return p;
}

// Declares tx inside the program, so the line has to come before the operation that names it.
const char* const kFalseX = "  bool tx = const()[val = bool(false)];";

}  // namespace

std::string elementwise_add(std::uint64_t d1, std::uint64_t d2) {
  const Shape s = {1, d1, 1, d2};
  return program({{s, "a"}, {s, "b"}}, {"  " + tensor_decl(s, "out") + " = add(x = a, y = b);"},
                 "out");
}

// Treats d2 as channels and d1 as positions, so a 1x1 convolution multiplies each position's
// channels by the d3 x d2 weight. With 2, 3, 4, x is [1, 3, 1, 2], w is [4, 3, 1, 1] and out is
// [1, 4, 1, 2].
std::string matmul_as_conv(std::uint64_t d1, std::uint64_t d2, std::uint64_t d3) {
  return program({{{1, d2, 1, d1}, "x"}, {{d3, d2, 1, 1}, "w"}},
                 {"  " + tensor_decl({1, d3, 1, d1}, "out") + " =", "   conv(x = x, weight = w,",
                  "        strides = [1, 1], pad_type = \"valid\",",
                  "        dilations = [1, 1], groups = 1);"},
                 "out");
}

std::string qk_attention(std::uint64_t d1, std::uint64_t d2, std::uint64_t d3) {
  const Shape in = {d1, d2, 1, d3};
  return program({{in, "q"}, {in, "k"}},
                 {kFalseX, "  bool ty = const()[val = bool(true)];",
                  "  " + tensor_decl({d1, d3, 1, d3}, "scores") + " =",
                  "   matmul(transpose_x = tx, transpose_y = ty, x = q, y = k);"},
                 "scores");
}

std::string values_matmul(std::uint64_t d1, std::uint64_t d2, std::uint64_t d3) {
  return program({{{d1, d2, 1, d2}, "scores"}, {{d1, d3, 1, d2}, "v"}},
                 {kFalseX, "  bool ty = const()[val = bool(false)];",
                  "  " + tensor_decl({d1, d3, 1, d2}, "out") + " =",
                  "   matmul(transpose_x = tx, transpose_y = ty, x = scores, y = v);"},
                 "out");
}

}  // namespace quon::mil
