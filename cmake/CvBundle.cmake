# CV_BUNDLE: programs that run on a volunteer's machine without any -dev
# package and without a library of their own beside them. Included before
# the libraries are looked up.
#
# BOINC's application libraries come from BOINC's own release source, built
# once per architecture outside the tree by tools/package/build_boinc.sh
# (Debian's libboinc_api.a and libboinc_graphics2.a hold only empty objects),
# and the programs compile against the headers of that build. FFTW,
# freeglut, GLU and libjpeg are linked from their static archives.
# The search client is one static executable (CV_STATIC_CLIENT_OPTIONS).
# The viewer stays dynamic for glibc, OpenGL and the X libraries, which
# belong to the volunteer's system, driver and desktop; libstdc++ and libgcc
# are linked into it.
if(NOT DEFINED CV_BOINC_LIBS)
  set(CV_BOINC_LIBS /opt/corvane-boinc/lib-${CMAKE_SYSTEM_PROCESSOR})
endif()
set(CV_BOINC_LIBS "${CV_BOINC_LIBS}" CACHE PATH "BOINC's application libraries built by tools/package/build_boinc.sh")
if(NOT EXISTS ${CV_BOINC_LIBS}/BUILT)
  message(FATAL_ERROR "No finished build of BOINC's application libraries in ${CV_BOINC_LIBS}: "
                      "run sh tools/package/build_boinc.sh ${CMAKE_SYSTEM_PROCESSOR} (make package does)")
endif()
set(BOINC_INCLUDE_DIR ${CV_BOINC_LIBS}/include/boinc/api CACHE PATH "BOINC's API headers" FORCE)
set(BOINC_API_LIB ${CV_BOINC_LIBS}/libboinc_api.a CACHE FILEPATH "libboinc_api" FORCE)
set(BOINC_LIB ${CV_BOINC_LIBS}/libboinc.a CACHE FILEPATH "libboinc" FORCE)
set(BOINC_GRAPHICS2_LIB ${CV_BOINC_LIBS}/libboinc_graphics2.a CACHE FILEPATH "libboinc_graphics2" FORCE)
set(CMAKE_FIND_LIBRARY_SUFFIXES ${CMAKE_STATIC_LIBRARY_SUFFIX} ${CMAKE_FIND_LIBRARY_SUFFIXES})

set(CV_STATIC_CLIENT_OPTIONS -static)
add_link_options(-static-libstdc++ -static-libgcc -Wl,--as-needed)
# Older glibc interfaces for what the static libstdc++ and libgcc take from
# a newer one (tools/package/glibc_compat.c).
set(CV_VIEWER_COMPAT_SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tools/package/glibc_compat.c)
# Static freeglut needs its X libraries after it on the viewer's link line.
set(CV_VIEWER_SYSTEM_LIBS Xi Xxf86vm X11 m)
