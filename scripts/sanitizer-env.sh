# Sourced by scripts/sanitize and scripts/fuzz: the build of the modules and
# programs with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-sanitize/ (SANITIZE_BUILD), and the process environment that runs
# Python against it. Expects to be sourced from the repository root.
#
# What a run needs here:
# - libasan.so and libstdc++.so preloaded: the interpreter does not link the
#   C++ runtime, and ASan's interceptor of C++ throws aborts the process when
#   the runtime it wraps is loaded only later, with the first module.
# - PYTHONMALLOC=malloc: the runtime's own small-object allocator keeps freed
#   memory and so hides a use after free from ASan.
# - detect_leaks=0: the runtime keeps its objects until the process ends,
#   which the leak checker would report by the thousand.
# Every sanitizer report goes to a log file (log_path) below the folder given
# to sanitizer_environment; a clean run leaves none.

PYTHON=${PYTHON:-python3}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
SANITIZE_BUILD=${SANITIZE_BUILD:-build-sanitize}

# Configures (once) and builds build-sanitize/ incrementally.
sanitizer_build() {
  local flags="-fsanitize=address,undefined -fno-omit-frame-pointer"
  "$PYTHON" scripts/ensure-deps requirements.txt
  if [ ! -f "$SANITIZE_BUILD/CMakeCache.txt" ]; then
    cmake -S . -B "$SANITIZE_BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_FLAGS="$flags" \
      -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
      -DCMAKE_MODULE_LINKER_FLAGS="$flags" \
      -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF \
      -DPython_EXECUTABLE="$("$PYTHON" -c 'import sys; print(sys.executable)')" \
      -Dpybind11_DIR="$("$PYTHON" -m pybind11 --cmakedir)" >/dev/null
  fi
  cmake --build "$SANITIZE_BUILD" -j "$JOBS"
}

# Sets the array SANITIZER_ENV to the variables (NAME=value, for `env`) that
# run Python against the sanitizer build, with reports going to files below
# the folder $1. Extra ASan and UBSan options may follow as $2 and $3
# (colon-separated, without a leading colon).
sanitizer_environment() {
  local logs=$1 asan_extra=${2:-} ubsan_extra=${3:-}
  local build_dir asan cxxrt library
  build_dir=$(cd "$SANITIZE_BUILD" && pwd)
  asan=$(gcc -print-file-name=libasan.so)
  cxxrt=$(g++ -print-file-name=libstdc++.so)
  for library in "$asan" "$cxxrt"; do
    if [ ! -e "$library" ]; then
      echo "$(basename "$0"): $library not found (g++ with AddressSanitizer is needed)" >&2
      exit 2
    fi
  done
  SANITIZER_ENV=(
    LD_PRELOAD="$asan:$cxxrt${LD_PRELOAD:+:$LD_PRELOAD}"
    ASAN_OPTIONS="detect_leaks=0:log_path=$logs/asan${asan_extra:+:$asan_extra}"
    UBSAN_OPTIONS="print_stacktrace=1:log_path=$logs/ubsan${ubsan_extra:+:$ubsan_extra}"
    PYTHONMALLOC=malloc
    PYTHONPATH="$PWD/corepkg${PYTHONPATH:+:$PYTHONPATH}"
    VK_BUILD_DIR="$build_dir" VELK_TOOLS_DIR="$build_dir/tools"
  )
}
