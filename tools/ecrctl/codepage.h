// Text between the terminal's UTF-8 and the register's Windows-1251: the tools' one
// converter, by the names ecrctl's users know.
#pragma once

#include "common/codepage.h"

namespace ecrctl {
using ecrtools::Cp1251ToUtf8;
using ecrtools::Utf8ToCp1251;
}  // namespace ecrctl
