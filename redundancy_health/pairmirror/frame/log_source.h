// The source path that every debug line of pairmirror carries.
#pragma once

inline constexpr const char *kPairmirrorSourcePath = "redundancy_health/pairmirror";
