# greeter's package: its target links hlog::hlog, which greeter's install put beside it.
include(CMakeFindDependencyMacro)
find_dependency(hlog 1.0 CONFIG)
include("${CMAKE_CURRENT_LIST_DIR}/greeterTargets.cmake")
