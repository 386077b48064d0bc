# Compiler launcher, warnings and sanitizers shared by every target of ours.

if(VARNEL_USE_CCACHE)
  find_program(CCACHE_PROGRAM ccache)
  if(CCACHE_PROGRAM)
    # Paths are hashed relative to the checkout, whoever starts the build
    # (scripts, CTest's header check, an IDE), so every clone on this machine
    # shares one cache.
    set(launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
        ${CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
  endif()
endif()

add_library(varnel_options INTERFACE)
target_compile_options(varnel_options INTERFACE -Wall -Wextra)

if(VARNEL_SANITIZE AND VARNEL_TSAN)
  message(FATAL_ERROR "VARNEL_SANITIZE and VARNEL_TSAN cannot be combined")
endif()

if(VARNEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined,float-cast-overflow)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
endif()

if(VARNEL_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
