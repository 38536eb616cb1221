// keeps the library non-empty until the application sources land
