// Times condition_2d.
int main() {
  return 0;
}
