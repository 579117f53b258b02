"""The data re-uploading model layer ``vmodel`` on the quantum programming SDK,
version 3 (module ``torvane_model``). Importing the package loads no SDK."""
