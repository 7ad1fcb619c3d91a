#pragma once

// The taskbar integration of the system the program is built for.
#if defined(_WIN32)
#include "welmo/interface/qt5/viewModel/taskbar/win32/Win32TaskbarViewModel.h"
namespace welmo {
using TaskbarViewModel = Win32TaskbarViewModel;
}
#elif defined(__unix__) || defined(__APPLE__)
#include "welmo/interface/qt5/viewModel/taskbar/unity/UnityTaskbarViewModel.h"
namespace welmo {
using TaskbarViewModel = UnityTaskbarViewModel;
}
#else
#include "welmo/interface/qt5/viewModel/taskbar/TaskbarViewModelBase.h"
namespace welmo {
using TaskbarViewModel = TaskbarViewModelBase;
}
#endif
