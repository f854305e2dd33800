# Sourced by the build scripts: what every build of the project shares.
#   jobs         build and test jobs; BUILD_JOBS bounds them on a shared machine
#   build_flags  ccache where it is installed, and TERMGATE_WERROR=ON (as CI
#                sets it) making every warning an error
jobs=${BUILD_JOBS:-$(nproc)}
build_flags=("-DTERMGATE_WERROR=${TERMGATE_WERROR:-OFF}")
if command -v ccache >/dev/null; then
  build_flags+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
