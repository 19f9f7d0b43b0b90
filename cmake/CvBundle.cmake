# CV_BUNDLE: programs that run on a volunteer's machine without any -dev
# package. Included before the libraries are looked up.
#
# FFTW, freeglut and GLU are linked from their static archives. Debian's
# libboinc_api.a and libboinc_graphics2.a hold only empty objects (their code
# was stripped with the link-time-optimisation sections), so the BOINC API
# and graphics libraries are linked shared, and with them libboinc and the
# C++ runtime they need: one copy of each, never a static and a shared one
# side by side. tools/package/make_bundle.sh copies those shared libraries
# into the bundle; the programs find them beside themselves ($ORIGIN).
# glibc, OpenGL and the X libraries stay the system's: they belong to the
# system, its driver and its desktop.
foreach(lib boinc_api boinc boinc_graphics2 jpeg)
  string(TOUPPER ${lib} var)
  if(lib STREQUAL "jpeg")
    set(var JPEG_LIB)
  else()
    set(var ${var}_LIB)
  endif()
  find_library(${var} NAMES lib${lib}${CMAKE_SHARED_LIBRARY_SUFFIX} REQUIRED)
endforeach()
set(CMAKE_FIND_LIBRARY_SUFFIXES ${CMAKE_STATIC_LIBRARY_SUFFIX} ${CMAKE_FIND_LIBRARY_SUFFIXES})

# DT_RPATH (not RUNPATH): it also serves the dependencies of the bundled
# libraries, such as libstdc++'s libgcc_s.
set(CMAKE_BUILD_WITH_INSTALL_RPATH ON)
set(CMAKE_INSTALL_RPATH "\$ORIGIN")
set(CMAKE_INSTALL_RPATH_USE_LINK_PATH OFF)
add_link_options(-Wl,--disable-new-dtags -Wl,--as-needed)
# Static freeglut needs its X libraries after it on the link line; as
# needed, so the search client records none of them.
set(CMAKE_CXX_STANDARD_LIBRARIES "${CMAKE_CXX_STANDARD_LIBRARIES} -lXi -lXxf86vm -lX11 -lm")
