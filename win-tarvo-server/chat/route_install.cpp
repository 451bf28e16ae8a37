// Installs the model routes into the server's route groups when this module is linked in whole.
#include "win-tarvo-server/chat/chat_routes.h"
#include "win-tarvo-server/runtime/server_run.h"

namespace quon {
namespace {
const bool installed = (set_model_routes_registrar(register_model_routes), true);
}  // namespace
}  // namespace quon
