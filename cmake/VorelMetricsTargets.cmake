# Flags for the project's own targets. They are PRIVATE: a project that uses
# the library never inherits our warnings or sanitizers.
function(vorel_metrics_project_flags target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(VOREL_METRICS_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(VOREL_METRICS_SANITIZE)
    set(flags -fsanitize=${VOREL_METRICS_SANITIZE} -fno-sanitize-recover=all
              -fno-omit-frame-pointer)
    target_compile_options(${target} PRIVATE ${flags})
    target_link_options(${target} PRIVATE ${flags})
  endif()
endfunction()
