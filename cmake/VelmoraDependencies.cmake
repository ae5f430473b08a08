# FFTW 3 (double precision), Eigen 3.4 and OpenMP. Each missing
# piece stops configuration with the Debian package that provides it.

find_package(PkgConfig)
if(PkgConfig_FOUND)
  pkg_check_modules(FFTW3 IMPORTED_TARGET fftw3)
endif()
if(NOT FFTW3_FOUND)
  message(FATAL_ERROR "FFTW 3 (double precision) not found. On Debian/Ubuntu: apt-get install libfftw3-dev pkg-config")
endif()

find_package(Eigen3 3.4 QUIET NO_MODULE)
if(NOT Eigen3_FOUND)
  message(FATAL_ERROR "Eigen 3.4 not found. On Debian/Ubuntu: apt-get install libeigen3-dev")
endif()

find_package(OpenMP QUIET)
if(NOT OpenMP_CXX_FOUND)
  message(FATAL_ERROR "OpenMP for C++ not found. On Debian/Ubuntu: apt-get install libgomp1 (comes with g++)")
endif()
