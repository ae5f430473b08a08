# One place for the compile settings every velmora target shares.
function(velmora_apply_settings target)
  target_compile_features(${target} PUBLIC cxx_std_17)
  set_target_properties(${target} PROPERTIES CXX_EXTENSIONS OFF POSITION_INDEPENDENT_CODE ON)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
  # GCC 12 flags false positives inside its own AVX-512 intrinsics as used by Eigen.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
  # Complex products as four multiplies and two adds, vectorisable, instead of a
  # library call that rescues NaN+iNaN results from infinite operands (the
  # loops here never rely on that). Division keeps its range reduction.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fcx-fortran-rules>)
  if(VELMORA_NATIVE)
    target_compile_options(${target} PRIVATE -march=native)
  endif()
  if(VELMORA_SANITIZE)
    target_compile_options(${target} PUBLIC -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  endif()
endfunction()
