// The workbench index reader: a document either loads or is corrupt or incompatible; what loads
// is written back, and the written bytes read as the same snapshot and write the same bytes.
#include "desktop/workbench/records.h"
#include "fuzz.h"

namespace quorlane::fuzz {

void workbench_index(std::string_view input) {
  constexpr std::string_view kName = "workbench_index";
  namespace wb = desktop::workbench;
  auto snapshot = wb::read_index(input);
  if (!snapshot) {
    require(snapshot.error() == wb::WorkbenchError::StoreCorrupt ||
                snapshot.error() == wb::WorkbenchError::StoreIncompatible,
            kName, "an unexpected refusal", input);
    return;
  }
  require(snapshot->version >= 1 && snapshot->min_reader_version == 1u, kName,
          "the versions were not normalised", input);
  const std::string written = wb::write_index(*snapshot);
  auto again = wb::read_index(written);
  require(again.has_value(), kName, "the written document does not read", input);
  require(*again == *snapshot, kName, "the written document reads as another snapshot", input);
  require(wb::write_index(*again) == written, kName, "a second write differs", input);
}

}  // namespace quorlane::fuzz
