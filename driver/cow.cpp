// The module: control device, command table, write interception and the IO paths.
