#include "zyl/endian.h"

namespace zyl {

// The target processors are little-endian.
EndianE Endian::m_host = EndianE::Little;

}  // namespace zyl
