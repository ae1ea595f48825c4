# A thin front end over the CMake presets (CMakePresets.json), which say
# the same: `make run` builds the program alone and starts it in this
# folder; `make test` builds everything (tests and benchmarks too) and
# runs every test; `make package` makes the Debian package in build/.
# On Debian and Ubuntu each first checks that the packages it needs are
# there (see `needs` below).

# The Debian and Ubuntu packages each command needs, one a line: what
# CMake requires for the program, then what the tests and the package
# add. A package the build comes to need is one more line here.
PROGRAM_PACKAGES += cmake
PROGRAM_PACKAGES += ninja-build
PROGRAM_PACKAGES += g++
PROGRAM_PACKAGES += libncurses-dev
PROGRAM_PACKAGES += libedit-dev
PROGRAM_PACKAGES += libpq-dev
TEST_PACKAGES += libgtest-dev
TEST_PACKAGES += libbenchmark-dev
TEST_PACKAGES += strace
TEST_PACKAGES += locales
TEST_PACKAGES += mandoc
TEST_PACKAGES += python3
PACKAGE_PACKAGES += dpkg-dev
PACKAGE_PACKAGES += file

# The oldest CMake that reads CMakePresets.json (its workflows).
CMAKE_MINIMUM := 3.25

.PHONY: run test package clean

# Where a package is missing: installed with apt-get when run as root,
# else named with the one command that installs them, and make stops.
# Not on Debian or Ubuntu (no dpkg-query), nothing is checked.
needs = @sh cmake/needs $(CMAKE_MINIMUM) $(1)

build/CMakeCache.txt:
	$(call needs,$(PROGRAM_PACKAGES))
	cmake --preset linux

run: build/CMakeCache.txt
	$(call needs,$(PROGRAM_PACKAGES))
	cmake --build --preset program
	./build/prokat

test: build/CMakeCache.txt
	$(call needs,$(PROGRAM_PACKAGES) $(TEST_PACKAGES))
	cmake --build --preset linux
	ctest --preset linux

package: build/CMakeCache.txt
	$(call needs,$(PROGRAM_PACKAGES) $(PACKAGE_PACKAGES))
	cmake --build --preset program
	cd build && cpack

clean:
	rm -rf build
