# Two commands for a fresh Debian 12 machine; each installs what is missing.
.PHONY: demo test bench fuzz all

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

all:
	scripts/install-deps.sh base
	scripts/build.sh build
