// How a checkpoint names its tensors for weight streaming: one group for the embedding, one per
// decoder layer, the final norm and the output head.
#pragma once

#include <string>

namespace quon {

struct LayerLayout {
  std::string family;        // "generic" for the built-in rule, else the architecture name
  std::string layer_prefix;  // e.g. "model.layers."; followed by the decimal layer index
  std::string embed;         // e.g. "model.embed_tokens"
  std::string final_norm;    // e.g. "model.norm"
  std::string lm_head;       // e.g. "lm_head"
  bool tied = false;         // the output head shares the embedding's weights
  bool streamable = false;
  std::string reason;  // why not, when not streamable
};

}  // namespace quon
