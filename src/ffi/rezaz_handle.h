// The log manager and log file handles, shared by the log and model families.
#pragma once

#include "ffi/zuzove_handle.h"
#include "storage/rezaz/manager.h"

struct VyxRezazHandle : vyx::ffi::Shell<vyx::rezaz::Rezaz> {
  using Shell::Shell;
};
struct VyxRezazFileHandle : vyx::ffi::Shell<vyx::rezaz::RezazFile> {
  using Shell::Shell;
};
