// The pictures mpconv's readers hand over, as the host library takes them.
#pragma once

#include "../hostlib/picture.h"
