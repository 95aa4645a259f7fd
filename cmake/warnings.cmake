# SPDX-License-Identifier: Apache-2.0
# The one place the project's warning flags are set; every target of ours
# calls it, so a flag is added or dropped for all of them at once.
function(tarvik_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()
