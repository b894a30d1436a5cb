#pragma once
// The application's assets inside this library (Qt resources), by their
// relative path ("assets/i18n/en.json").

#include <bv/app/texts.hpp>

namespace bv::screens {

app::AssetReader resource_assets();

}  // namespace bv::screens
