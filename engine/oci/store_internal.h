// The content store's last step, for writers that hashed a blob while writing it.
#pragma once

#include <string>

#include "base/base.h"
#include "engine/oci/oci.h"

namespace korvane::oci {

// Renames temp_path (already verified to hold digest) into the store; removes it on error.
Result<void> PlaceVerifiedBlob(const ContentStore& store, const std::string& temp_path,
                               const std::string& digest);

}  // namespace korvane::oci
