# A thin front end over the CMake presets (CMakePresets.json), which say
# the same: `make run` builds the program alone and starts it in this
# folder; `make test` builds everything (tests and benchmarks too) and
# runs every test; `make package` makes the Debian package in build/.

.PHONY: run test package clean

build/CMakeCache.txt:
	cmake --preset linux

run: build/CMakeCache.txt
	cmake --build --preset program
	./build/prokat

test: build/CMakeCache.txt
	cmake --build --preset linux
	ctest --preset linux --no-tests=error

package: build/CMakeCache.txt
	cmake --build --preset program
	cd build && cpack

clean:
	rm -rf build
