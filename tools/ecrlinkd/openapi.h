// The service's OpenAPI document, made from the tables it runs on: `ecrlinkd openapi`
// prints it, and docs/openapi.yaml is that output.
#pragma once

#include <string>

#include "profile.h"

namespace ecrlinkd {

// The document as YAML, after a comment saying where it comes from; with a profile, its
// labels and descriptions are in the calls' descriptions.
std::string OpenApiDocument(const Profile* profile = nullptr);

}  // namespace ecrlinkd
