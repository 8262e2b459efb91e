// The model catalog reader: an accepted body yields distinct valid ids in ascending byte order,
// at most 1,000, none with "/" when they are excluded; a refusal is one of the reader's two body
// errors with its fixed message.
#include "fuzz.h"
#include "manager/modelcatalog.h"

namespace quorlane::fuzz {

void model_catalog(std::string_view input) {
  constexpr std::string_view kName = "model_catalog";
  namespace catalog = manager::modelcatalog;
  for (bool exclude : {false, true}) {
    auto ids = catalog::parse(input, exclude);
    if (!ids) {
      const catalog::CatalogError e = ids.error();
      require(e == catalog::CatalogError{catalog::ErrorCode::ModelResponseInvalid, "model catalog response is invalid"} ||
                  e == catalog::CatalogError{catalog::ErrorCode::ModelCatalogEmpty, "model catalog is empty"},
              kName, "an unexpected refusal", input);
      continue;
    }
    require(!ids->empty() && ids->size() <= catalog::kMaxIds, kName, "the id count is out of bounds", input);
    for (std::size_t i = 0; i < ids->size(); ++i) {
      require(catalog::valid_id((*ids)[i]), kName, "an invalid id was accepted", input);
      require(i == 0 || (*ids)[i - 1] < (*ids)[i], kName, "ids are not distinct and ascending", input);
      require(!exclude || (*ids)[i].find('/') == std::string::npos, kName, "an excluded id came back", input);
    }
  }
}

}  // namespace quorlane::fuzz
