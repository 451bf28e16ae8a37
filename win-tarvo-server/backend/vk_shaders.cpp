// The two compute shaders as SPIR-V words, compiled from shaders/*.comp at build time.
#include <cstdint>

#include "win-tarvo-server/backend/vk_engine.h"

namespace quon::vk {
namespace {
const uint32_t kSpv_qgemm[] = {
#include "qgemm.spv.inc"
};
const uint32_t kSpv_qgemm_grouped[] = {
#include "qgemm_grouped.spv.inc"
};
}  // namespace

Module qgemm_module() { return {kSpv_qgemm, sizeof(kSpv_qgemm)}; }
Module qgemm_grouped_module() { return {kSpv_qgemm_grouped, sizeof(kSpv_qgemm_grouped)}; }

}  // namespace quon::vk
