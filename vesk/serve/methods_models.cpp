// "models.list": the model catalogue in its order, unfiltered.
#include "vesk/model_catalog/catalog.h"
#include "vesk/serve/envelope.h"

namespace vesk::serve::methods::models {
namespace {

using nlohmann::json;

std::expected<json, RpcError> models_list(json) {
  json list = json::array();
  for (const model_catalog::ModelEntry& m : model_catalog::catalog())
    list.push_back({{"available", m.available},
                    {"ctx_window", m.ctx_window},
                    {"display_name", m.display_name},
                    {"local", m.local},
                    {"model_id", m.model_id},
                    {"provider", m.provider},
                    {"supports_images", m.supports_images},
                    {"supports_reasoning", m.supports_reasoning},
                    {"supports_tools", m.supports_tools}});
  return json{{"models", std::move(list)}};
}

const method::MethodDescriptor kModelsList{"models.list", models_list};
const method::MethodRegistration r1(kModelsList);

}  // namespace
}  // namespace vesk::serve::methods::models
