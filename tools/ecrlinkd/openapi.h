// The service's OpenAPI document, made from the tables it runs on: `ecrlinkd openapi`
// prints it, and docs/openapi.yaml is that output.
#pragma once

#include <string>

namespace ecrlinkd {

// The document as indented JSON (which is YAML too), after a comment saying where it
// comes from.
std::string OpenApiDocument();

}  // namespace ecrlinkd
