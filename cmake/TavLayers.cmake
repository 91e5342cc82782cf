# The layers and what each may include.
#
# Every project include is written from the project root ("kernel/bio.h"), so an include directory
# pointing at the root would let any file name any layer. Instead each layer compiles against an
# include root of its own under the build tree that holds links to the folders (or single headers)
# it may use and nothing else: an include of a layer it must not depend on fails to compile with
# "No such file or directory". The roots are made again at every configure, so a change of the
# rules below takes effect without a fresh build folder.
#
#   kernel/   kernel/ only: the kernel knows nothing of the module or the machine
#   driver/   kernel/ and driver/
#   machine/  kernel/ and machine/, never the module
#   agent/    agent/, machine/ (its system-call surface), kernel/ (under the machine's headers) and
#             of the module only the header it shares with user space
#   backup/   what agent/ sees, and backup/: the store and the point writer take backups through
#             the agent library, never through the module's internals
#   testbed/  all of the above
#   tools/    what backup/ sees, tools/ itself, and of the test bed only the machine's boot and the
#             probe of the module's counters: a tool talks to the module through the agent
#             library (and the backup layer), never through its internals
# tests/ and bench/ include from the project root and may name everything.

set(TAV_LAYER_ROOTS ${CMAKE_BINARY_DIR}/include)

# tav_layer_root(<layer> <entry>...): makes ${TAV_LAYER_ROOTS}/<layer> with one link per entry, a
# folder or a file path relative to the project root.
function(tav_layer_root layer)
  set(root ${TAV_LAYER_ROOTS}/${layer})
  # Removes the links, never what they point at.
  file(REMOVE_RECURSE ${root})
  foreach(entry ${ARGN})
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${entry})
      message(FATAL_ERROR "include root of ${layer}: ${entry} does not exist")
    endif()
    get_filename_component(parent ${root}/${entry} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${entry} ${root}/${entry} SYMBOLIC)
  endforeach()
endfunction()

# tav_layer(<target> <layer>): compiles the target's own sources against the layer's root. The
# directory is private: a target linking this one brings its own root, which sees at least as much.
function(tav_layer target layer)
  target_include_directories(${target} PRIVATE ${TAV_LAYER_ROOTS}/${layer})
endfunction()

tav_layer_root(kernel kernel)
tav_layer_root(driver kernel driver)
tav_layer_root(machine kernel machine)
tav_layer_root(agent kernel machine agent driver/tavdriver.h)
tav_layer_root(backup kernel machine agent driver/tavdriver.h backup)
tav_layer_root(testbed kernel driver machine agent testbed)
tav_layer_root(tools kernel machine agent driver/tavdriver.h backup testbed/machine.h testbed/probe.h tools)
