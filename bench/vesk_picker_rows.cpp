// The model picker's row list, which the key handlers and the frame rebuild several times per
// key press, and one whole picker frame: over catalogues of 100 and 2,000 models in 20 provider
// groups with ten favourites and three scan folders.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "testkit/temp_home.h"
#include "vesk/model_catalog/catalog.h"
#include "vesk/model_files/roots/roots.h"
#include "vesk/repl/state/pickers.h"
#include "vesk/repl/widgets/pickers/pickers.h"
#include "vesk/tui/buffer.h"

namespace {

using namespace vesk;

struct Fixture {
  testkit::TempHome home;
  repl::ModelPickerState picker;

  explicit Fixture(std::int64_t models) {
    std::filesystem::create_directories(home.path() / ".vesk");
    std::ofstream(home.path() / ".vesk" / "model-roots.toml")
        << "[[roots]]\npath = \"/a\"\n[[roots]]\npath = \"/b\"\n[[roots]]\npath = \"/c\"\n";
    model_catalog::roots::invalidate();
    std::vector<model_catalog::ModelEntry> entries;
    for (std::int64_t i = 0; i < models; ++i) {
      model_catalog::ModelEntry e = model_catalog::synthetic("", "", "");
      e.provider = "Provider " + std::to_string(i % 20 + 10);
      e.model_id = "model-" + std::to_string(i);
      e.display_name = "Model " + std::to_string(i);
      entries.push_back(std::move(e));
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.provider < b.provider; });
    model_catalog::install(std::move(entries));
    picker = repl::ModelPickerState::create();
    for (int i = 0; i < 10; ++i) picker.favorites.insert("model-" + std::to_string(i * 7));
    picker.collapsed.insert("Provider 12");
    picker.current_model = "model-3";
  }
  ~Fixture() { model_catalog::roots::invalidate(); }
};

void DisplayRows(benchmark::State& st) {
  Fixture f(st.range(0));
  std::size_t rows = 0;
  for (auto _ : st) {
    auto r = f.picker.display_rows();
    rows = r.size();
    benchmark::DoNotOptimize(r);
  }
  st.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(DisplayRows)->Arg(100)->Arg(2000)->Unit(benchmark::kMicrosecond);

void PickerFrame(benchmark::State& st) {
  Fixture f(st.range(0));
  f.picker.cursor = 40;
  for (auto _ : st) {
    tui::Buffer buf(tui::Rect{0, 0, 160, 50});
    repl::widgets::pickers::ModelPickerWidget{f.picker}.render(buf.area(), buf);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(PickerFrame)->Arg(100)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
