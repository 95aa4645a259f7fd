# SPDX-License-Identifier: Apache-2.0
# Two commands for a fresh Debian 12 machine; each installs what is missing.
.PHONY: demo test bench fuzz package all

demo:
	scripts/install-deps.sh base
	scripts/build.sh build
	scripts/demo.sh

test:
	scripts/test-all.sh

bench:
	scripts/install-deps.sh base tools
	scripts/bench.sh

fuzz:
	scripts/install-deps.sh base fuzz
	scripts/fuzz.sh $(SECONDS)

# The Debian packages libtarvik1, libtarvik-runtime1, libtarvik-dev,
# tarvik-tools and python3-tarvik, in build-pkg/.
package:
	scripts/install-deps.sh base package python
	scripts/package.sh build-pkg

all:
	scripts/install-deps.sh base
	scripts/build.sh build
