# A thin front end over CMake: `make run` builds and starts the program in
# this folder, `make test` builds and runs every test.
BUILD ?= build

.PHONY: all run test clean

all:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD)

run: all
	./$(BUILD)/prokat

test: all
	ctest --test-dir $(BUILD) --output-on-failure -j 2

clean:
	rm -rf $(BUILD)
